/*
 * Builds a server record and stores it in its owner's repository, or prints it for the owner to
 * create by hand. writeOrPrintRecord tries the login and then the write; a missing password or a
 * failure of either step leads to printServerRecord, so a run ends with either a "Wrote" line or
 * the whole record. The stored and the printed record share one address: the owner's DID, the
 * record type and the peer ID as key.
 */
#include "server_record.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "io.h"
#include "quote.h"
#include "session.h"
#include "xrpc.h"

namespace oxel {
namespace {

// Writes only the lead-in, so a call to printServerRecord has to follow. A failed write to `out`
// is dropped, since the callers have no status to return.
void printInstead(std::FILE* out, std::string_view failure) {
  static_cast<void>(writeAll(out, fmt::format("{} — here's the record to create yourself instead:\n", failure)));
}

}  // namespace

serverRecordValue newServerRecord(std::vector<std::string> accounts, std::string serviceDid) {
  return {std::string(kServerRecordType), std::move(accounts), std::move(serviceDid)};
}

Json toJson(const serverRecordValue& record) {
  Json value = Json::object();
  value["$type"] = record.Type;
  value["accounts"] = record.Accounts;
  // An empty service DID is left out of the record instead of being stored as an empty string.
  if (!record.ServiceDID.empty()) value["serviceDid"] = record.ServiceDID;
  return value;
}

Json toJson(const putRecordInput& input) {
  Json value = Json::object();
  value["repo"] = input.Repo;
  value["collection"] = input.Collection;
  value["rkey"] = input.Rkey;
  value["record"] = toJson(input.Record);
  // The setting has three states: unset leaves the field out and the choice to the PDS, while true
  // or false is sent as given.
  if (input.Validate) value["validate"] = *input.Validate;
  return value;
}

Status decodeJson(const Json& value, putRecordOutput& out, std::string path) {
  Result<JsonFields> fields = JsonFields::of(value, std::move(path));
  if (!fields) return fail(fields.error());
  // Stops at the first field that fails, so `out` may already hold the URI when the CID cannot be
  // read; use it only on success.
  if (Status s = fields->get("uri", out.URI); !s) return s;
  return fields->get("cid", out.CID);
}

void writeOrPrintRecord(const Context& context, IdentityDirectory& directory, std::FILE* out, std::string_view owner,
                        std::string_view password, const ResolvedIdentity& ident, std::string_view peerId,
                        std::vector<std::string> accounts, std::string serviceDid) {
  // Built once and used for both the write and the printout, so the owner is shown exactly the
  // record that was tried.
  serverRecordValue record = newServerRecord(std::move(accounts), std::move(serviceDid));
  if (password.empty()) return printServerRecord(out, ident.did, peerId, record);
  // Login notices go to stderr, which keeps them out of the text written to `out`.
  Result<std::unique_ptr<PdsSession>> pds = login(context, directory, owner, password, stderr);
  if (!pds) {
    printInstead(out, fmt::format("Couldn't log in ({})", explainError(pds.error())));
    return printServerRecord(out, ident.did, peerId, record);
  }
  Result<putRecordOutput> written = putServerRecord(context, (*pds)->client(), ident.did, peerId, record);
  if (!written) {
    printInstead(out, fmt::format("Couldn't write the record ({})", explainError(written.error())));
    return printServerRecord(out, ident.did, peerId, record);
  }
  // The URI is text from the PDS's answer, so its control characters are escaped before it is
  // shown.
  static_cast<void>(writeAll(out, fmt::format("Wrote {}\n", escapeControls(written->URI))));
}

Result<putRecordOutput> putServerRecord(const Context& context, const XrpcClient& pds, std::string_view repo,
                                        std::string_view rkey, const serverRecordValue& record) {
  constexpr std::string_view kPutRecord = "com.atproto.repo.putRecord";
  putRecordInput input{std::string(repo), std::string(kServerRecordType), std::string(rkey), record, std::nullopt};
  putRecordOutput output;
  // The default options leave atMostOnce off, which suits a put: repository, collection and key
  // are fixed, so sending it again stores the same record in the same place.
  Status put = pds.procedure(context, kPutRecord, toJson(input), output);
  if (put) return output;
  // Any other failure, such as a refused login token, is returned at once, without a second
  // request.
  if (!looksLikeLexiconError(put.error())) return fail(put.error());
  // A PDS that does not know our lexicon can still store the record as it is.
  input.Validate = false;
  Status retried = pds.procedure(context, kPutRecord, toJson(input), output);
  // When the second attempt fails too, its error is the one reported; the first refusal is
  // dropped.
  if (!retried) return fail(retried.error());
  return output;
}

void printServerRecord(std::FILE* out, std::string_view ownerDid, std::string_view peerId,
                       const serverRecordValue& record) {
  std::string text = fmt::format("at://{}/{}/{}\n", ownerDid, kServerRecordType, peerId);
  text += encodeJson(toJson(record), JsonLayout::Indented);
  text += '\n';
  static_cast<void>(writeAll(out, text));
}

// A match makes putServerRecord try again with validation off, so each hint added here widens the
// set of errors that lead to an unvalidated write.
bool looksLikeLexiconError(const Error& error) {
  // PDS implementations word this refusal differently, and the text may sit
  // under our own prefixes, so the whole text is searched for any of these.
  static constexpr std::array<std::string_view, 3> kHints = {"lexicon", "schema", "unknown record type"};
  std::string text = error.text();
  // The hints are in lower case, so the text must be lowered before the search: "Invalid Schema"
  // then matches "schema". The lambda takes unsigned char because std::tolower is undefined for
  // negative values, which bytes of UTF-8 text could be as plain char.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::ranges::any_of(kHints, [&](std::string_view hint) { return text.find(hint) != std::string::npos; });
}

}  // namespace oxel
