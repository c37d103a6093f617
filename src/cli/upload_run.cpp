#include "cli/upload_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "base/content_id.h"
#include "base/io.h"
#include "cli/file_upload.h"
#include "cli/hints.h"
#include "cli/instance_caller.h"
#include "cli/report.h"
#include "cli/results.h"
#include "cli/runner.h"
#include "instance/instance.h"

namespace oxel {
namespace {

std::optional<std::int64_t> fileSize(const std::string& path) {
  struct stat info{};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(info.st_size);
}

std::optional<BatchTotals> totalsOf(const UploadSource& source) {
  BatchTotals totals;
  for (int number = 1;; ++number) {
    auto item = source(number);
    if (!item) return std::nullopt;
    const auto& next = *item;
    if (!next) return totals;
    std::optional<std::int64_t> size = fileSize(next->entry.file);
    if (!size) return std::nullopt;
    ++totals.files;
    totals.bytes += *size;
  }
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

// The command's reporter with the batch's progress line taken away before
// each line it writes; the next report draws the line again below it.
class BelowProgressLine : public Reporter {
 public:
  BelowProgressLine(Reporter& to, BatchProgressDisplay& line) : to_(to), line_(line) {}

  void retrying(const RetryNotice& notice) override {
    line_.erase();
    to_.retrying(notice);
  }
  void inactiveAccount(std::string_view status, std::string_view did) override {
    line_.erase();
    to_.inactiveAccount(status, did);
  }
  void warning(std::string_view text) override {
    line_.erase();
    to_.warning(text);
  }
  // The line itself counts the wait down; the one line that says it began
  // goes above it.
  void waitingForRateLimit(const RateLimitWait& wait) override {
    if (wait.begins) {
      line_.erase();
      to_.waitingForRateLimit(wait);
    }
    line_.waiting(fmt::format("waiting for {}'s rate limit", wait.server), wait.left);
  }
  void requestFinished(const RequestNotice& notice) override {
    line_.erase();
    to_.requestFinished(notice);
  }
  void entryFinished(const EntryNotice& notice) override {
    line_.erase();
    to_.entryFinished(notice);
  }
  void transferring(const TransferNotice& notice) override {
    line_.erase();
    to_.transferring(notice);
  }
  void runFinished(const RunSummary& summary) override {
    line_.erase();
    to_.runFinished(summary);
  }

 private:
  Reporter& to_;
  BatchProgressDisplay& line_;
};

void warnAll(Reporter& reporter, const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings) reporter.warning("upload: " + warning);
}

// Opens the entry's file and uploads it with the token minted ahead for it,
// telling the batch's line how far the body got. The file is closed again
// on every path.
JobResult uploadEntry(InstanceCaller& caller, const JobRun& run, const UploadItem& item, BatchProgressDisplay& line) {
  const ManifestEntry& entry = item.entry;
  warnAll(run.reporter, item.warnings);
  const std::string prefix = fmt::format("upload: {}", entry.file);
  auto file = openUploadFile(entry.file);
  if (!file) return fail(wrap(prefix, file.error()));
  UploadSettings settings{.mimeType = entry.mimeType,
                          .tags = entry.tags,
                          .entry = run.number,
                          .onBodySent = [&line, last = std::int64_t{0}](std::int64_t sent) mutable {
                            line.addSent(sent - last);
                            last = sent;
                          }};
  auto record = uploadWithRetries(caller, run, file->get(), entry.file, settings, prefix);
  if (!record) return fail(wrap(prefix, record.error()));
  return Json(toJson(*record));
}

}  // namespace

Status runUploadBatch(const CommandEnv& env, InstanceCaller& caller, const UploadBatch& batch,
                      const UploadSource& source) {
  BatchProgressDisplay line(env.err, batch.progress, batch.totals);
  BelowProgressLine reporter(env.reporter, line);
  caller.reportWaitsTo(reporter);
  const RecordedContent* recorded = batch.recorded;
  JobSource jobs = [&](int number) -> Result<std::optional<Job>> {
    auto item = source(number);
    if (!item) return fail(item.error());
    if (!item->has_value()) return std::nullopt;
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): an empty one returned above
    UploadItem upload = std::move(**item);
    // Known to be recorded before its turn, so that no token is minted for it.
    if (recorded != nullptr && isRecorded(batch.reading, *recorded, upload.entry.file)) {
      return Job{.method = "",
                 .item = upload.entry.file,
                 .work = [warnings = std::move(upload.warnings)](const JobRun& run) -> JobResult {
                   warnAll(run.reporter, warnings);
                   return std::nullopt;
                 },
                 .inPlace = true};
    }
    std::string file = upload.entry.file;
    return Job{kUploadFile, std::move(file), [&caller, &line, upload = std::move(upload)](const JobRun& run) {
                 return uploadEntry(caller, run, upload, line);
               }};
  };
  ResultWriter results(
      env,
      {.json = batch.json,
       .itemKey = "file",
       .resultKey = "record",
       .text = [](const std::string&, const Json& record) { return encodeJson(record, JsonLayout::Line) + "\n"; }},
      &line);
  const RunSettings settings{.context = env.context,
                             .jobs = batch.jobs,
                             .reading = batch.reading,
                             .clock = env.clock,
                             .reporter = reporter,
                             .tokens = &caller,
                             // A PDS limits logins far more tightly than tokens; the one login can
                             // go on while a manifest's producer is still at work.
                             .startFirst = recorded == nullptr,
                             .holdEvents = batch.progress.enabled};
  Status done = runInOrder(settings, jobs, [&results](const EntryOutcome& outcome) { return results.take(outcome); });
  caller.reportWaitsTo(env.reporter);
  const RunTally& tally = results.tally();
  std::optional<int> skipped;
  if (recorded != nullptr) skipped = tally.skipped;
  if (caller.loggedIn() && tally.done + tally.skipped > 0) line.finish(caller.retries(), skipped);
  if (Status summarized = results.summarize(batch.entries, caller.retries()); !summarized && done) return summarized;
  if (recorded != nullptr) {
    if (Status reported = reportSkipped(env.err, tally.skipped); !reported && done) return reported;
  }
  if (!done) {
    Error failure = withHint(std::move(done.error()), hintFactsOf(caller.config()));
    return fail(withEntryHint(std::move(failure), tally, batch.entries, "record", batch.completion));
  }
  return {};
}

UploadSource manifestUploads(ManifestReader& manifest) {
  return [&manifest](int) -> Result<std::optional<UploadItem>> {
    std::optional<ManifestItem> item = manifest.next();
    if (!item) return std::nullopt;
    if (!item->entry) return fail(wrap("upload", item->entry.error()));
    return UploadItem{std::move(*item->entry), std::move(item->warnings)};
  };
}

UploadSource listedUploads(const std::vector<std::string>& files, const std::string& mimeType,
                           const std::vector<std::string>& tags) {
  return [&](int number) -> Result<std::optional<UploadItem>> {
    if (number > std::ssize(files)) return std::nullopt;
    return UploadItem{ManifestEntry{files[static_cast<std::size_t>(number - 1)], mimeType, tags}};
  };
}

std::optional<BatchTotals> listedTotals(const std::vector<std::string>& files) {
  return totalsOf(listedUploads(files, {}, {}));
}

std::optional<BatchTotals> manifestTotals(const Context& context, int fd) {
  struct stat info{};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // A description of its own, so that the batch's reading position stays where it is.
  UniqueFd again(open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_RDONLY | O_CLOEXEC));
  if (!again.valid()) return std::nullopt;
  JsonReader json(context, again.get(), kMaxInputValue);
  ManifestReader manifest(json);
  return totalsOf(manifestUploads(manifest));
}

Status reportSkipped(std::FILE* err, int skipped) {
  return writeAll(err, errorLine(fmt::format("upload: {} {} skipped: already recorded for this instance", skipped,
                                             skipped == 1 ? "entry" : "entries")));
}

}  // namespace oxel
