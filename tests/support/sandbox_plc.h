#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "loopback_server.h"
#include "sandbox_accounts.h"

namespace oxel::testing {

// The PLC directory: GET "/" + DID answers the account's DID document.
class PlcDirectory {
 public:
  PlcDirectory(const AccountBook& accounts, std::string pdsUrl) : accounts_(accounts), pdsUrl_(std::move(pdsUrl)) {}

  // What its server answers; the routes use this service.
  Routes routes();

  // The document served for `did`: a replacement if a test set one, else the
  // one made from the account; nullopt for a DID nobody knows.
  std::optional<nlohmann::json> document(const std::string& did) const;
  // Serves `document` verbatim for `did`, known account or not.
  void replaceDocument(const std::string& did, nlohmann::json document);

 private:
  nlohmann::json documentOf(const Account& account) const;
  void serve(Exchange& exchange) const;

  const AccountBook& accounts_;
  std::string pdsUrl_;
  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::json> replaced_;
};

}  // namespace oxel::testing
