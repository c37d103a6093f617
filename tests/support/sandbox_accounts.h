#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxel::testing {

struct Account {
  std::string did;
  std::string handle;  // empty: the DID document declares none
  std::string password;
  bool active = true;
  std::string status;  // told at login when the account is not active, e.g. "deactivated"
};

// What a test may choose about a new account; the rest is made up.
struct AccountSpec {
  std::string handle{};
  std::string password{};  // empty: a fresh app password
  bool active = true;
  std::string status{};
};

// The accounts that the sandbox PDS hosts. Accounts never change once added,
// so copies handed out stay true.
class AccountBook {
 public:
  Account add(const AccountSpec& spec);
  // By DID, or by handle in any letter case.
  std::optional<Account> find(std::string_view identifier) const;
  std::vector<Account> all() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Account> accounts_;
};

// A did:plc-shaped identifier derived from `seed`: the same seed gives the
// same DID, so runs are reproducible.
std::string plcDidFor(std::string_view seed);

}  // namespace oxel::testing
