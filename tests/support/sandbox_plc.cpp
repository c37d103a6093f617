#include "sandbox_plc.h"

namespace oxel::testing {
namespace {

// No token in the sandbox is signed with an account key (they are HS256 with
// the sandbox's secret), but readers of a document may parse the key, so it
// has to be a real one: the compressed secp256k1 generator point as a multikey.
constexpr const char* kPlaceholderKey = "zQ3shVc2UkAfJCdc1TR8E66J85h48P43r93q8jGPkPpjF9Ef9";

}  // namespace

Routes PlcDirectory::routes() {
  return Routes().fallback("GET", [this](Exchange& exchange) { serve(exchange); });
}

nlohmann::json PlcDirectory::documentOf(const Account& account) const {
  nlohmann::json alsoKnownAs = nlohmann::json::array();
  if (!account.handle.empty()) alsoKnownAs.push_back("at://" + account.handle);
  nlohmann::json key = {{"id", account.did + "#atproto"},
                        {"type", "Multikey"},
                        {"controller", account.did},
                        {"publicKeyMultibase", kPlaceholderKey}};
  nlohmann::json pds = {{"id", "#atproto_pds"}, {"type", "AtprotoPersonalDataServer"}, {"serviceEndpoint", pdsUrl_}};
  return {
      {"@context", nlohmann::json::array({"https://www.w3.org/ns/did/v1", "https://w3id.org/security/multikey/v1",
                                          "https://w3id.org/security/suites/secp256k1-2019/v1"})},
      {"id", account.did},
      {"alsoKnownAs", alsoKnownAs},
      {"verificationMethod", nlohmann::json::array({key})},
      {"service", nlohmann::json::array({pds})},
  };
}

std::optional<nlohmann::json> PlcDirectory::document(const std::string& did) const {
  {
    std::lock_guard lock(mutex_);
    if (auto it = replaced_.find(did); it != replaced_.end()) return it->second;
  }
  std::optional<Account> account = accounts_.find(did);
  if (!account || account->did != did) return std::nullopt;
  return documentOf(*account);
}

void PlcDirectory::replaceDocument(const std::string& did, nlohmann::json document) {
  std::lock_guard lock(mutex_);
  replaced_[did] = std::move(document);
}

void PlcDirectory::serve(Exchange& exchange) const {
  std::string did = exchange.request().path.substr(1);
  std::optional<nlohmann::json> found = document(did);
  if (!found) {
    exchange.replyJson(404, {{"message", "DID not registered: " + did}});
    return;
  }
  exchange.replyJson(200, *found);
}

}  // namespace oxel::testing
