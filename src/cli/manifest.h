#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace oxel {

// One file of a batch manifest and what to send with it.
struct ManifestEntry {
  std::string file;
  std::string mimeType{};  // empty: detect it as a single upload would
  std::vector<std::string> tags{};
};

// Reads an entry by the record rules: keys in any letter case, unknown keys
// ignored, null as an entry without members.
Status decodeJson(const Json& value, ManifestEntry& out, std::string path = {});

// What is odd about a manifest entry without stopping its upload: one note
// for each key an entry does not define, with the known key it most likely
// stands for, as `unknown key "tag"; did you mean "tags"?`.
std::vector<std::string> unknownKeyNotes(const Json& entry);

// One value of a manifest as read: its number (from 1), the line it began
// on, the entry or what is wrong with it, and its warnings. Both the error
// and the warnings name the entry and its line, in the same words whichever
// command reads the manifest ("batch entry 2 (line 3) names no file");
// each command puts its own name before them.
struct ManifestItem {
  int number = 0;
  std::uint64_t line = 0;
  Result<ManifestEntry> entry;
  std::vector<std::string> warnings{};

  // "batch entry 3 (line 5)".
  std::string label() const;
};

// Reads a manifest item by item, as it is needed, and goes on past a value
// that is no entry, so that a command that reports every problem can. A
// strict reader takes a key an entry does not define for what is wrong with
// the entry, not for a warning.
class ManifestReader {
 public:
  explicit ManifestReader(JsonReader& reader, bool strict = false) : reader_(reader), strict_(strict) {}

  // The next item; nothing at the end of the manifest, or after a failure
  // that reading cannot get past (an unreadable input, an unclosed value).
  std::optional<ManifestItem> next();

 private:
  JsonReader& reader_;
  const bool strict_;
  int number_ = 0;
  bool stuck_ = false;
};

}  // namespace oxel
