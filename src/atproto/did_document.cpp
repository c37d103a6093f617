#include "atproto/did_document.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "atproto/identity_errors.h"
#include "atproto/syntax.h"
#include "base/ascii.h"
#include "base/json.h"
#include "net/url.h"

namespace oxel {
namespace {

using nlohmann::json;

// The part of a DID URL after "#", or empty when there is none.
std::string_view fragmentOf(std::string_view id) {
  size_t hash = id.find('#');
  return hash == std::string_view::npos ? std::string_view() : id.substr(hash + 1);
}

Result<std::string> stringMember(const json& object, const char* key, std::string_view where) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::string();
  if (!found->is_string()) return fail(fmt::format("{}.{} is not a string", where, key));
  return found->get<std::string>();
}

Result<const json*> arrayMember(const json& object, const char* key) {
  static const json kEmpty = json::array();
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return &kEmpty;
  if (!found->is_array()) return fail(fmt::format("{} is not an array", key));
  return &*found;
}

Status readAlsoKnownAs(const json& document, ResolvedIdentity& identity) {
  auto list = arrayMember(document, "alsoKnownAs");
  if (!list) return fail(list.error());
  for (const json& entry : **list) {
    if (!entry.is_string()) return fail("alsoKnownAs holds a value that is not a string");
    identity.alsoKnownAs.push_back(entry.get<std::string>());
  }
  return {};
}

Status readServices(const json& document, ResolvedIdentity& identity) {
  auto list = arrayMember(document, "service");
  if (!list) return fail(list.error());
  for (const json& entry : **list) {
    if (!entry.is_object()) return fail("service holds a value that is not an object");
    auto id = stringMember(entry, "id", "service");
    auto type = stringMember(entry, "type", "service");
    if (!id) return fail(id.error());
    if (!type) return fail(type.error());
    // Endpoints may also be maps or lists; none of those is one we could call.
    auto endpoint = entry.find("serviceEndpoint");
    if (endpoint == entry.end() || !endpoint->is_string()) continue;
    std::string_view fragment = fragmentOf(*id);
    if (fragment.empty()) continue;
    identity.services.try_emplace(std::string(fragment), ServiceEndpoint{*type, endpoint->get<std::string>()});
  }
  return {};
}

Status readKeys(const json& document, ResolvedIdentity& identity) {
  auto list = arrayMember(document, "verificationMethod");
  if (!list) return fail(list.error());
  for (const json& entry : **list) {
    if (!entry.is_object()) return fail("verificationMethod holds a value that is not an object");
    auto id = stringMember(entry, "id", "verificationMethod");
    auto type = stringMember(entry, "type", "verificationMethod");
    auto controller = stringMember(entry, "controller", "verificationMethod");
    auto key = stringMember(entry, "publicKeyMultibase", "verificationMethod");
    for (auto* member : {&id, &type, &controller, &key}) {
      if (!*member) return fail(member->error());
    }
    std::string_view fragment = fragmentOf(*id);
    if (*controller != identity.did || fragment.empty()) continue;
    identity.keys.try_emplace(std::string(fragment), VerificationKey{*type, *key});
  }
  return {};
}

Status readMembers(const json& document, ResolvedIdentity& identity) {
  if (!document.is_object()) return fail("the document is not a JSON object");
  if (auto s = readAlsoKnownAs(document, identity); !s) return s;
  if (auto s = readServices(document, identity); !s) return s;
  return readKeys(document, identity);
}

Result<json> parseJson(std::string_view body) {
  try {
    return json::parse(body);
  } catch (const json::exception& e) {  // a syntax error, or a number beyond the range of a double
    return fail(std::string(withoutLibraryTag(e.what())));
  }
}

}  // namespace

Result<ResolvedIdentity> readDidDocument(std::string_view did, std::string_view body) {
  auto parseError = [](const Error& e) {
    return identityError(ErrorCode::DidResolutionFailed, fmt::format("JSON DID document parse: {}", e.text()));
  };
  auto document = parseJson(body);
  if (!document) return fail(parseError(document.error()));
  ResolvedIdentity identity;
  identity.did = std::string(did);
  if (document->is_object()) {
    auto id = stringMember(*document, "id", "document");
    if (!id) return fail(parseError(id.error()));
    if (*id != did) return fail("document ID did not match DID");
  }
  if (auto s = readMembers(*document, identity); !s) return fail(parseError(s.error()));
  return identity;
}

Result<std::string> declaredHandle(const ResolvedIdentity& identity) {
  constexpr std::string_view kPrefix = "at://";
  for (const std::string& entry : identity.alsoKnownAs) {
    if (!entry.starts_with(kPrefix)) continue;
    std::string_view handle = std::string_view(entry).substr(kPrefix.size());
    if (validateHandle(handle)) return toLowerAscii(handle);
  }
  return fail("DID document did not declare a handle");
}

std::optional<std::string> ResolvedIdentity::pdsEndpoint() const {
  auto found = services.find("atproto_pds");
  if (found == services.end() || found->second.url.empty() || !parsesAsUrl(found->second.url)) return std::nullopt;
  return found->second.url;
}

}  // namespace oxel
