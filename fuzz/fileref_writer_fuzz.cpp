// Writing file references as upload prints them. The record is built from
// the input's lines, as raw bytes that need not be valid UTF-8: type, CID,
// IPFS root, size, media type, then providers up to a line "--", then tags.
//
// Beside not crashing, in both layouts: the output is one JSON value and a
// newline, on one line in the line layout and closing with a line holding
// only "}" in the indented one; members come in their fixed order with empty
// lists left out; and the record reads back with every valid text unchanged.

#include <charconv>

#include "base/json.h"
#include "fuzz_support.h"
#include "instance/fileref.h"

namespace oxel::fuzz {
namespace {

FileRef recordFrom(const std::vector<std::string>& lines) {
  auto line = [&lines](std::size_t at) { return at < lines.size() ? lines[at] : std::string(); };
  FileRef record{.type = line(0), .cid = {line(1)}, .ipfsRoot = {line(2)}};
  std::string size = line(3);
  if (std::from_chars(size.data(), size.data() + size.size(), record.size).ec != std::errc()) {
    record.size = -static_cast<std::int64_t>(size.size());
  }
  record.mimeType = line(4);
  std::vector<std::string>* list = &record.providers;
  for (std::size_t at = 5; at < lines.size(); ++at) {
    if (lines[at] == "--" && list == &record.providers) {
      list = &record.tags;
    } else {
      list->push_back(lines[at]);
    }
  }
  return record;
}

bool isValidUtf8(const std::string& text) {
  try {
    static_cast<void>(Json(text).dump());
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

void requireSameText(const std::string& written, const std::string& read) {
  if (isValidUtf8(written)) require(read == written, "valid text reads back unchanged");
}

void requireSameList(const std::vector<std::string>& written, const std::vector<std::string>& read) {
  require(read.size() == written.size(), "a list reads back with all its entries");
  for (std::size_t i = 0; i < written.size(); ++i) requireSameText(written[i], read[i]);
}

std::vector<std::string> expectedKeys(const FileRef& record) {
  std::vector<std::string> keys = {"$type", "cid", "ipfsRoot", "size", "mimeType"};
  if (!record.providers.empty()) keys.emplace_back("providers");
  if (!record.tags.empty()) keys.emplace_back("tags");
  return keys;
}

void checkLayout(const FileRef& record, JsonLayout layout) {
  MemoryStream out;
  const Context context;
  require(JsonWriter(context, out.file(), layout).write(toJson(record)).has_value(), "the record is written");
  std::string text = out.text();
  require(text.ends_with("\n") && !text.ends_with("\n\n"), "a record ends with one newline");
  if (layout == JsonLayout::Line) require(text.find('\n') == text.size() - 1, "the line layout is one line");
  if (layout == JsonLayout::Indented) require(text.ends_with("\n}\n"), "the indented layout closes on its own line");

  JsonReader reader{std::string_view(text)};
  Result<Json> value = reader.next();
  require(value.has_value(), "a written record reads as JSON");
  Result<Json> rest = reader.next();
  require(!rest && hasKind(rest.error(), kEndOfInput), "a written record is one value");
  std::vector<std::string> keys;
  for (const auto& member : value->items()) keys.push_back(member.key());
  require(keys == expectedKeys(record), "members come in their order, empty lists left out");

  FileRef read;
  require(decodeJson(*value, read).has_value(), "a written record decodes");
  require(read.size == record.size, "the size reads back unchanged");
  requireSameText(record.type, read.type);
  requireSameText(record.cid.link, read.cid.link);
  requireSameText(record.ipfsRoot.link, read.ipfsRoot.link);
  requireSameText(record.mimeType, read.mimeType);
  requireSameList(record.providers, read.providers);
  requireSameList(record.tags, read.tags);
}

}  // namespace
}  // namespace oxel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oxel;
  FileRef record = fuzz::recordFrom(fuzz::splitLines(fuzz::asText(data, size)));
  fuzz::checkLayout(record, JsonLayout::Line);
  fuzz::checkLayout(record, JsonLayout::Indented);
  return 0;
}
