#include "cli/batch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "atproto/session.h"
#include "base/ascii.h"
#include "base/content_id.h"
#include "base/io.h"
#include "base/quote.h"
#include "cli/file_upload.h"
#include "cli/report.h"
#include "instance/instance.h"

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

// The entry's warnings, already prefixed, as one text.
std::string entryWarnings(const Json& value, int number, std::uint64_t line) {
  std::string text;
  for (const std::string& note : unknownKeyNotes(value)) {
    text += fmt::format("oxel: warning: upload: batch entry {} (line {}): {}\n", number, line, note);
  }
  return text;
}

// The next entry; nothing once the manifest has ended cleanly.
Result<std::optional<BatchEntry>> readEntry(JsonReader& manifest, int number) {
  auto value = manifest.next();
  if (!value && hasKind(value.error(), kEndOfInput)) return std::nullopt;
  const std::string prefix = fmt::format("upload: reading batch entry {} (line {})", number, manifest.valueLine());
  if (!value) return fail(wrap(prefix, value.error()));
  BatchEntry entry;
  if (Status decoded = decodeJson(*value, entry); !decoded) return fail(wrap(prefix, decoded.error()));
  if (entry.file.empty()) {
    return fail(fmt::format("upload: batch entry {} (line {}) names no file", number, manifest.valueLine()));
  }
  entry.warnings = entryWarnings(*value, number, manifest.valueLine());
  return entry;
}

std::optional<std::int64_t> fileSize(const std::string& path) {
  struct stat info{};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(info.st_size);
}

std::optional<BatchTotals> totalsOf(const EntrySource& entries) {
  BatchTotals totals;
  for (int number = 1;; ++number) {
    auto entry = entries(number);
    if (!entry) return std::nullopt;
    const auto& next = *entry;
    if (!next) return totals;
    std::optional<std::int64_t> size = fileSize(next->file);
    if (!size) return std::nullopt;
    ++totals.files;
    totals.bytes += *size;
  }
}

Result<std::string> recordLine(Result<FileRef> record) {
  if (!record) return fail(record.error());
  return encodeJson(toJson(*record), JsonLayout::Line) + "\n";
}

// Whether `recorded` holds the file an entry names. Files of a size no record
// has are not read; any failure to tell is left for the upload to report.
bool isRecorded(const Context& context, const RecordedContent& recorded, const std::string& file) {
  auto opened = openUploadFile(file);
  if (!opened) return false;
  auto size = bodySize(opened->get());
  if (!size || !recorded.holdsSize(*size)) return false;
  auto content = identifyContent(context, opened->get());
  return content && content->size == *size && recorded.holds(*content);
}

// Opens the entry's file and uploads it on the batch's session, with the
// token minted ahead for it, telling `run.onBodySent` how far the body got.
// The file is closed again on every path.
Result<FileRef> uploadBatchEntry(const Context& context, const Config& config, const BatchEntry& entry,
                                 const EntryRun& run) {
  const std::string prefix = fmt::format("upload: {}", entry.file);
  // Like any warning: one that cannot be written changes nothing about the upload.
  if (!entry.warnings.empty()) static_cast<void>(writeAll(run.err, entry.warnings));
  auto file = openUploadFile(entry.file);
  if (!file) return fail(wrap(prefix, file.error()));
  // The batch's own line shows the progress; an entry draws none of its own.
  UploadSettings settings{config,          entry.mimeType, entry.tags,     run.err,
                          ProgressStyle{}, run.number,     run.onBodySent, run.hooks};
  auto record = uploadWithRetries(context, run.session, file->get(), entry.file, settings, prefix);
  if (!record) return fail(wrap(prefix, record.error()));
  return record;
}

}  // namespace

Status decodeJson(const Json& value, BatchEntry& out, std::string path) {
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

EntrySource manifestEntries(JsonReader& manifest) {
  return [&manifest](int number) { return readEntry(manifest, number); };
}

EntrySource listedEntries(const std::vector<std::string>& files, const std::string& mimeType,
                          const std::vector<std::string>& tags) {
  return [&](int number) -> Result<std::optional<BatchEntry>> {
    if (number > std::ssize(files)) return std::nullopt;
    return BatchEntry{files[static_cast<std::size_t>(number - 1)], mimeType, tags};
  };
}

std::optional<BatchTotals> listedTotals(const std::vector<std::string>& files) {
  return totalsOf(listedEntries(files, {}, {}));
}

std::optional<BatchTotals> manifestTotals(const Context& context, int fd) {
  struct stat info{};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // A description of its own, so that the batch's reading position stays where it is.
  UniqueFd again(open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_RDONLY | O_CLOEXEC));
  if (!again.valid()) return std::nullopt;
  JsonReader manifest(context, again.get(), kMaxInputValue);
  return totalsOf(manifestEntries(manifest));
}

Status runUploadBatch(const CommandEnv& env, const UploadBatch& batch, const EntrySource& entries) {
  const Config& config = batch.config;
  BatchSource source = [&](int number) -> Result<std::optional<BatchTask>> {
    auto entry = entries(number);
    if (!entry) return fail(entry.error());
    if (!entry->has_value()) return std::nullopt;
    return BatchTask([&config, recorded = batch.recorded,
                      entry = std::move(**entry)](const EntryRun& run) -> Result<std::optional<std::string>> {
      if (recorded != nullptr && isRecorded(run.context, *recorded, entry.file)) return std::nullopt;
      return recordLine(uploadBatchEntry(run.context, config, entry, run));
    });
  };
  BatchSettings settings{env, config, kUploadFile, batch.progress, batch.jobs, batch.reading, batch.totals};
  if (batch.recorded != nullptr)
    settings.reportSkipped = [&env](int skipped) { return reportSkipped(env.err, skipped); };
  // A PDS limits logins far more tightly than tokens; the one login can go
  // on while a manifest's producer is still at work.
  settings.loginFirst = true;
  return runBatch(settings, source);
}

Status reportSkipped(std::FILE* err, int skipped) {
  return writeAll(err, errorLine(fmt::format("upload: {} {} skipped: already recorded for this instance", skipped,
                                             skipped == 1 ? "entry" : "entries")));
}

}  // namespace oxel
