#include "cli/manifest.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/quote.h"

namespace oxel {
namespace {

constexpr std::array<std::string_view, 3> kEntryKeys = {"file", "mimeType", "tags"};

// Keys people write for the known ones, too far from them in spelling for
// the edit distance to find.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kEntryKeyAliases = {{
    {"path", "file"},
    {"filename", "file"},
    {"name", "file"},
    {"src", "file"},
    {"source", "file"},
    {"mime", "mimeType"},
    {"type", "mimeType"},
    {"contenttype", "mimeType"},
    {"labels", "tags"},
}};

// The edit distance between two texts, ASCII letter case aside.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      bool same = toLowerAscii(a[i - 1]) == toLowerAscii(b[j - 1]);
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool isEntryKey(std::string_view key) {
  return std::ranges::any_of(kEntryKeys, [key](std::string_view known) { return equalsIgnoringAsciiCase(key, known); });
}

// The known key a mistyped or misremembered one most likely stands for.
std::optional<std::string_view> nearestEntryKey(std::string_view key) {
  std::string lower;
  for (char c : key) {
    if (c != '-' && c != '_') lower += toLowerAscii(c);
  }
  for (auto [alias, known] : kEntryKeyAliases) {
    if (lower == alias) return known;
  }
  constexpr std::size_t kFarthest = 2;
  std::optional<std::string_view> nearest;
  std::size_t best = kFarthest + 1;
  for (std::string_view known : kEntryKeys) {
    std::size_t distance = editDistance(key, known);
    if (distance < best) {
      best = distance;
      nearest = known;
    }
  }
  return nearest;
}

// Whether reading can go on after a value it could not read: text that
// begins no value is skipped to the end of its line, where the next entry
// may begin; a value too long to hold, or input that cannot be read at all,
// would fail the same way again.
bool canGoOnAfter(const Error& error) {
  return !hasKind(error, kCanceled) && !hasKind(error, kTooLarge);
}

}  // namespace

Status decodeJson(const Json& value, ManifestEntry& out, std::string path) {
  auto fields = JsonFields::of(value, std::move(path));
  if (!fields) return fail(fields.error());
  if (Status s = fields->get("file", out.file); !s) return s;
  if (Status s = fields->get("mimeType", out.mimeType); !s) return s;
  return fields->get("tags", out.tags);
}

std::vector<std::string> unknownKeyNotes(const Json& entry) {
  std::vector<std::string> notes;
  if (!entry.is_object()) return notes;
  for (const auto& [key, member] : entry.items()) {
    if (isEntryKey(key)) continue;
    std::string note = fmt::format("unknown key {}", quote(key));
    if (std::optional<std::string_view> nearest = nearestEntryKey(key)) {
      note += fmt::format("; did you mean {}?", quote(*nearest));
    } else {
      note += "; an entry has \"file\", \"mimeType\" and \"tags\"";
    }
    notes.push_back(std::move(note));
  }
  return notes;
}

std::string ManifestItem::label() const {
  return fmt::format("batch entry {} (line {})", number, line);
}

std::optional<ManifestItem> ManifestReader::next() {
  if (stuck_) return std::nullopt;
  auto value = reader_.next();
  if (!value && hasKind(value.error(), kEndOfInput)) return std::nullopt;
  ManifestItem item{.number = ++number_, .line = reader_.valueLine(), .entry = ManifestEntry{}};
  if (!value) {
    item.entry = fail(wrap(fmt::format("reading {}", item.label()), value.error()));
    if (!reader_.pastFailedValue()) {
      auto skipped = canGoOnAfter(value.error()) ? reader_.skipRestOfLine() : Result<bool>(false);
      stuck_ = !skipped || !*skipped;
    }
    return item;
  }
  if (Status decoded = decodeJson(*value, *item.entry); !decoded) {
    item.entry = fail(wrap(fmt::format("reading {}", item.label()), decoded.error()));
  } else if (item.entry->file.empty()) {
    item.entry = fail(fmt::format("{} names no file", item.label()));
  }
  for (const std::string& note : unknownKeyNotes(*value)) item.warnings.push_back(item.label() + ": " + note);
  if (strict_ && item.entry && !item.warnings.empty()) {
    item.entry = fail(std::move(item.warnings.front()));
    item.warnings.clear();
  }
  return item;
}

}  // namespace oxel
