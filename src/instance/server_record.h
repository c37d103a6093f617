#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atproto/did_document.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace oxel {

class XrpcClient;

// The collection of the record that names who may upload to an instance. Its
// record key is the instance's peer ID text.
inline constexpr std::string_view kServerRecordType = "dev.oxel.server";

// The server record as it is stored in the owner's repository.
struct ServerRecordValue {
  std::string type;
  std::vector<std::string> accounts;
  std::string serviceDid;  // left out of the JSON when empty
};

ServerRecordValue newServerRecord(std::vector<std::string> accounts, std::string serviceDid);

Json toJson(const ServerRecordValue& record);

// The body of com.atproto.repo.putRecord.
struct PutRecordInput {
  std::string repo;
  std::string collection;
  std::string rkey;
  ServerRecordValue record;
  std::optional<bool> validate;  // left out of the JSON when absent
};

Json toJson(const PutRecordInput& input);

// The answer of com.atproto.repo.putRecord.
struct PutRecordOutput {
  std::string uri;
  std::string cid;
};

Status decodeJson(const Json& value, PutRecordOutput& out, std::string path = {});

// Puts the record into `repo` under `rkey` through a logged-in PDS client. A
// PDS that refuses it for its lexicon is asked once more without validation.
Result<PutRecordOutput> putServerRecord(const Context& context, const XrpcClient& pds, std::string_view repo,
                                        std::string_view rkey, const ServerRecordValue& record);

// The record and the address it belongs at, for the user to create by hand.
std::string serverRecordText(std::string_view ownerDid, std::string_view peerId, const ServerRecordValue& record);

// Whether a PDS refused a record because it does not know the record's
// lexicon, so that writing it again unvalidated is worth a try.
bool looksLikeLexiconError(const Error& error);

}  // namespace oxel
