#include "cli/manifest.h"

#include <fmt/format.h>

namespace oxel {

std::string ManifestItem::label() const {
  return fmt::format("batch entry {} (line {})", number, line);
}

std::optional<ManifestItem> ManifestCursor::next() {
  if (stuck_) return std::nullopt;
  auto value = reader_.next();
  if (!value && hasKind(value.error(), kEndOfInput)) return std::nullopt;
  ManifestItem item{++number_, reader_.valueLine(), BatchEntry{}};
  if (!value) {
    // A value the reader could not step over would fail the same way again.
    stuck_ = !reader_.pastFailedValue();
    item.entry = fail(value.error());
    return item;
  }
  if (Status decoded = decodeJson(*value, *item.entry); !decoded) {
    item.entry = fail(decoded.error());
  } else if (item.entry->file.empty()) {
    item.entry = fail("names no file");
  }
  return item;
}

}  // namespace oxel
