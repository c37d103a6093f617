#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atproto/did_document.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace oxel {

class IdentityDirectory;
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

// Writes the record through the owner's PDS with `password`, or prints it for
// the user to create when there is no password or the login or the write
// fails. Everything goes to `out`; nothing here fails the command, which has
// already printed its settings. `owner` is the owner as typed, which is what
// the login is given.
void writeOrPrintRecord(const Context& context, IdentityDirectory& directory, std::FILE* out, std::FILE* err,
                        std::string_view owner, std::string_view password, const ResolvedIdentity& ident,
                        std::string_view peerId, std::vector<std::string> accounts, std::string serviceDid);

// Puts the record into `repo` under `rkey` through a logged-in PDS client. A
// PDS that refuses it for its lexicon is asked once more without validation.
Result<PutRecordOutput> putServerRecord(const Context& context, const XrpcClient& pds, std::string_view repo,
                                        std::string_view rkey, const ServerRecordValue& record);

// Shows the record and the address it belongs at, for the user to create by
// hand. Write errors are ignored: this is the last word of a command that has
// already succeeded.
void printServerRecord(std::FILE* out, std::string_view ownerDid, std::string_view peerId,
                       const ServerRecordValue& record);

// Whether a PDS refused a record because it does not know the record's
// lexicon, so that writing it again unvalidated is worth a try.
bool looksLikeLexiconError(const Error& error);

}  // namespace oxel
