#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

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

// Whether a PDS refused a record because it does not know the record's
// lexicon, so that writing it again unvalidated is worth a try.
bool looksLikeLexiconError(const Error& error);

}  // namespace oxel
