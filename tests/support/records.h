#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Reading the file records that the binary prints.
namespace oxel::testing {

// The "$link" of a record's member `key` ("cid", "ipfsRoot"), or "" when the
// record has no such link.
inline std::string linkOf(const nlohmann::json& record, std::string_view key) {
  if (!record.is_object()) return "";
  auto member = record.find(key);
  if (member == record.end() || !member->is_object()) return "";
  return member->value("$link", "");
}

// The CID that a printed record names, or "not JSON: TEXT" when the text is
// no JSON, so that a failed comparison shows what was printed.
inline std::string recordCid(const std::string& text) {
  nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
  if (record.is_discarded()) return "not JSON: " + text;
  return linkOf(record, "cid");
}

}  // namespace oxel::testing
