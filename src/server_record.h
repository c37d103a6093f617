#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json.h"

namespace oxel {

// The collection of the record that names who may upload to an instance. Its
// record key is the instance's peer ID text.
inline constexpr std::string_view kServerRecordType = "dev.oxel.server";

// The server record as it is stored in the owner's repository.
struct serverRecordValue {
  std::string Type;
  std::vector<std::string> Accounts;
  std::string ServiceDID;  // left out of the JSON when empty
};

serverRecordValue newServerRecord(std::vector<std::string> accounts, std::string serviceDid);

Json toJson(const serverRecordValue& record);

// Shows the record and the address it belongs at, for the user to create by
// hand. Write errors are ignored: this is the last word of a command that has
// already succeeded.
void printServerRecord(std::FILE* out, std::string_view ownerDid, std::string_view peerId,
                       const serverRecordValue& record);

// Whether a PDS refused a record because it does not know the record's
// lexicon, so that writing it again unvalidated is worth a try.
bool looksLikeLexiconError(const Error& error);

}  // namespace oxel
