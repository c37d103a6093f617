/*
 * Makes the sandbox's accounts and looks them up, with one mutex around the list so that several
 * threads can use the book at once. DIDs are hashed from the account's position and so repeat
 * between runs, while generated passwords are random. Lookups return copies, so no caller keeps a
 * reference into a vector that add() may reallocate.
 */
#include "sandbox_accounts.h"

#include <openssl/rand.h>
#include <strings.h>

#include <cstdlib>

#include "cid.h"

namespace oxel::testing {
namespace {

// An app password in the usual four groups of four, e.g. "abcd-efgh-ijkl-mnop".
std::string freshAppPassword() {
  // Ten bytes are 80 bits, which base32 turns into exactly 16 letters, enough for the four groups
  // below.
  std::string random(10, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), static_cast<int>(random.size())) != 1) std::abort();
  std::string letters = base32Lower(random);
  return letters.substr(0, 4) + "-" + letters.substr(4, 4) + "-" + letters.substr(8, 4) + "-" + letters.substr(12, 4);
}

}  // namespace

std::string plcDidFor(std::string_view seed) {
  Sha256Digest digest = sha256(seed);
  std::string_view bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
  return "did:plc:" + base32Lower(bytes).substr(0, 24);
}

Account AccountBook::add(const AccountSpec& spec) {
  std::lock_guard lock(mutex_);
  // The count is read under the lock, so two concurrent adds cannot derive the same DID.
  Account account{
      .did = plcDidFor("sandbox account " + std::to_string(accounts_.size() + 1)),
      .handle = spec.handle,
      .password = spec.password.empty() ? freshAppPassword() : spec.password,
      .active = spec.active,
      .status = spec.status,
  };
  accounts_.push_back(account);
  return account;
}

std::optional<Account> AccountBook::find(std::string_view identifier) const {
  std::lock_guard lock(mutex_);
  for (const Account& account : accounts_) {
    // The empty check keeps an empty identifier from matching an account without a handle.
    bool handleMatches = !account.handle.empty() && account.handle.size() == identifier.size() &&
                         strncasecmp(account.handle.data(), identifier.data(), identifier.size()) == 0;
    if (account.did == identifier || handleMatches) return account;
  }
  return std::nullopt;
}

std::vector<Account> AccountBook::all() const {
  std::lock_guard lock(mutex_);
  return accounts_;
}

}  // namespace oxel::testing
