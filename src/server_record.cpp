#include "server_record.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "io.h"

namespace oxel {

serverRecordValue newServerRecord(std::vector<std::string> accounts, std::string serviceDid) {
  return {std::string(kServerRecordType), std::move(accounts), std::move(serviceDid)};
}

Json toJson(const serverRecordValue& record) {
  Json value = Json::object();
  value["$type"] = record.Type;
  value["accounts"] = record.Accounts;
  if (!record.ServiceDID.empty()) value["serviceDid"] = record.ServiceDID;
  return value;
}

void printServerRecord(std::FILE* out, std::string_view ownerDid, std::string_view peerId,
                       const serverRecordValue& record) {
  std::string text = fmt::format("at://{}/{}/{}\n", ownerDid, kServerRecordType, peerId);
  text += encodeJson(toJson(record), JsonLayout::Indented);
  text += '\n';
  static_cast<void>(writeAll(out, text));
}

bool looksLikeLexiconError(const Error& error) {
  // PDS implementations word this refusal differently; these fragments cover
  // the ones seen in practice, and the text may sit under our own prefixes.
  static constexpr std::array<std::string_view, 3> kHints = {"lexicon", "schema", "unknown record type"};
  std::string text = error.text();
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::ranges::any_of(kHints, [&](std::string_view hint) { return text.find(hint) != std::string::npos; });
}

}  // namespace oxel
