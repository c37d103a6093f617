/*
 * Turns the JSON text of a DID document into a ResolvedIdentity. readDidDocument parses the body,
 * checks that the document is for the DID asked about, and then has readMembers decode the lists
 * and file services and keys under the fragment of their id. Entries that can't be used are passed
 * over, while a member that fails to decode fails the whole document. declaredHandle and
 * pdsEndpoint later read the filled identity and leave it unchanged.
 */
#include "atproto/did_document.h"

#include <fmt/format.h>

#include "atproto/identity_errors.h"
#include "atproto/syntax.h"
#include "base/ascii.h"
#include "base/json.h"
#include "net/url.h"

namespace oxel {
namespace {

// The part of a DID URL after "#", or empty when there is none.
std::string_view fragmentOf(std::string_view id) {
  // "did:plc:abc#atproto_pds" gives "atproto_pds". An id that ends in "#" gives an empty view too,
  // so callers skip both cases with one test. The view points into the id and must not outlive it.
  size_t hash = id.find('#');
  return hash == std::string_view::npos ? std::string_view() : id.substr(hash + 1);
}

struct ServiceEntry {
  std::string id;
  std::string type;
  Json endpoint;  // may also be a map or a list; none of those is one we could call
};

Status decodeJson(const Json& value, ServiceEntry& out, const std::string& path) {
  auto fields = JsonFields::of(value, path);
  if (!fields) return fail(fields.error());
  if (Status s = fields->get("id", out.id); !s) return s;
  if (Status s = fields->get("type", out.type); !s) return s;
  return fields->getRecord("serviceEndpoint", out.endpoint);
}

struct MethodEntry {
  std::string id;
  std::string type;
  std::string controller;
  std::string publicKeyMultibase;
};

Status decodeJson(const Json& value, MethodEntry& out, const std::string& path) {
  auto fields = JsonFields::of(value, path);
  if (!fields) return fail(fields.error());
  if (Status s = fields->get("id", out.id); !s) return s;
  if (Status s = fields->get("type", out.type); !s) return s;
  if (Status s = fields->get("controller", out.controller); !s) return s;
  return fields->get("publicKeyMultibase", out.publicKeyMultibase);
}

Status readMembers(const JsonFields& document, ResolvedIdentity& identity) {
  std::vector<ServiceEntry> services;
  std::vector<MethodEntry> methods;
  if (Status s = document.get("alsoKnownAs", identity.alsoKnownAs); !s) return s;
  if (Status s = document.getRecords("service", services); !s) return s;
  if (Status s = document.getRecords("verificationMethod", methods); !s) return s;
  // try_emplace keeps the entry already there, so when two services share a fragment the first in
  // document order wins.
  for (const ServiceEntry& service : services) {
    std::string_view fragment = fragmentOf(service.id);
    if (!service.endpoint.is_string() || fragment.empty()) continue;
    identity.services.try_emplace(std::string(fragment),
                                  ServiceEndpoint{service.type, service.endpoint.get<std::string>()});
  }
  for (const MethodEntry& method : methods) {
    std::string_view fragment = fragmentOf(method.id);
    // A key counts only when the account itself controls it; identity.did must therefore be set
    // before this runs.
    if (method.controller != identity.did || fragment.empty()) continue;
    identity.keys.try_emplace(std::string(fragment), VerificationKey{method.type, method.publicKeyMultibase});
  }
  return {};
}

// Turns the JSON library's exceptions into a Result, so that none of them leaves this file's
// parsing step.
Result<Json> parseJson(std::string_view body) {
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {  // a syntax error, or a number beyond the range of a double
    return fail(std::string(withoutLibraryTag(e.what())));
  }
}

}  // namespace

Result<ResolvedIdentity> readDidDocument(std::string_view did, std::string_view body) {
  auto parseError = [](const Error& e) {
    return identityError(kDidResolutionFailed, fmt::format("JSON DID document parse: {}", e.text()));
  };
  auto document = parseJson(body);
  if (!document) return fail(parseError(document.error()));
  auto fields = JsonFields::of(*document);
  if (!fields) return fail(parseError(fields.error()));
  ResolvedIdentity identity;
  identity.did = std::string(did);
  std::string id;
  if (Status s = fields->get("id", id); !s) return fail(parseError(s.error()));
  // The comparison is exact, including case, and comes before the other members are read, so a
  // document for another DID fills in nothing.
  if (id != did) return fail("document ID did not match DID");
  if (Status s = readMembers(*fields, identity); !s) return fail(parseError(s.error()));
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
