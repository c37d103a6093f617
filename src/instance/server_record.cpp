/*
 * Builds the server record, turns it into JSON and stores it in a repository over XRPC, or prints
 * it for creation by hand. One encoder of the record serves both the request body and the printed
 * text, so the two cannot drift apart. Storing takes one request, or two when the text of the
 * first error hints at an unknown lexicon.
 */
#include "instance/server_record.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/ascii.h"
#include "net/xrpc.h"

namespace oxel {
ServerRecordValue newServerRecord(std::vector<std::string> accounts, std::string serviceDid) {
  return {std::string(kServerRecordType), std::move(accounts), std::move(serviceDid)};
}

Json toJson(const ServerRecordValue& record) {
  Json value = Json::object();
  value["$type"] = record.type;
  value["accounts"] = record.accounts;
  if (!record.serviceDid.empty()) value["serviceDid"] = record.serviceDid;
  return value;
}

Json toJson(const PutRecordInput& input) {
  Json value = Json::object();
  value["repo"] = input.repo;
  value["collection"] = input.collection;
  value["rkey"] = input.rkey;
  value["record"] = toJson(input.record);
  if (input.validate) value["validate"] = *input.validate;
  return value;
}

Status decodeJson(const Json& value, PutRecordOutput& out, std::string path) {
  // Decoding stops at the first field that fails, so after an error `out` may be partly filled.
  Result<JsonFields> fields = JsonFields::of(value, std::move(path));
  if (!fields) return fail(fields.error());
  if (Status s = fields->get("uri", out.uri); !s) return s;
  return fields->get("cid", out.cid);
}

Result<PutRecordOutput> putServerRecord(const Context& context, const XrpcClient& pds, std::string_view repo,
                                        std::string_view rkey, const ServerRecordValue& record) {
  constexpr std::string_view kPutRecord = "com.atproto.repo.putRecord";
  // An absent `validate` keeps the key out of the first request, which leaves the choice to the
  // PDS.
  PutRecordInput input{std::string(repo), std::string(kServerRecordType), std::string(rkey), record, std::nullopt};
  PutRecordOutput output;
  Status put = pds.procedure(context, kPutRecord, toJson(input), output);
  if (put) return output;
  // Other failures are returned at once, because dropping validation would not cure them.
  if (!looksLikeLexiconError(put.error())) return fail(put.error());
  // A PDS that does not know our lexicon can still store the record as it is.
  input.validate = false;
  Status retried = pds.procedure(context, kPutRecord, toJson(input), output);
  if (!retried) return fail(retried.error());
  return output;
}

std::string serverRecordText(std::string_view ownerDid, std::string_view peerId, const ServerRecordValue& record) {
  return fmt::format("at://{}/{}/{}\n{}\n", ownerDid, kServerRecordType, peerId,
                     encodeJson(toJson(record), JsonLayout::Indented));
}

bool looksLikeLexiconError(const Error& error) {
  // PDS implementations word this refusal differently, and the text may sit
  // under our own prefixes, so the whole text is searched for any of these.
  static constexpr std::array<std::string_view, 3> kHints = {"lexicon", "schema", "unknown record type"};
  // The hints are in lower case, so the text is lowered first: "Unknown Record Type" then matches
  // the third one.
  std::string text = toLowerAscii(error.text());
  return std::ranges::any_of(kHints, [&](std::string_view hint) { return text.find(hint) != std::string::npos; });
}

}  // namespace oxel
