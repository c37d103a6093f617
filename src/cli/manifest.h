#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "cli/batch.h"

namespace oxel {

// One value of a batch manifest as read: its number (from 1), the line it
// began on, and the entry or what is wrong with it.
struct ManifestItem {
  int number = 0;
  std::uint64_t line = 0;
  Result<BatchEntry> entry;

  // "batch entry 3 (line 5)", to put before what is said about it.
  std::string label() const;
};

// Reads a manifest item by item and goes on past a value that is no entry,
// so that every problem can be reported, not only the first.
class ManifestCursor {
 public:
  explicit ManifestCursor(JsonReader& reader) : reader_(reader) {}

  // The next item; nothing at the end of the manifest, or after a failure
  // that reading cannot get past (an unreadable input, an unclosed value).
  std::optional<ManifestItem> next();

 private:
  JsonReader& reader_;
  int number_ = 0;
  bool stuck_ = false;
};

}  // namespace oxel
