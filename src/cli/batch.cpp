#include "cli/batch.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "atproto/session.h"
#include "base/io.h"
#include "cli/file_upload.h"
#include "cli/instance_call.h"
#include "cli/report.h"
#include "instance/instance.h"

namespace oxel {
namespace {

// The next entry; nothing once the manifest has ended cleanly.
Result<std::optional<BatchEntry>> readEntry(JsonReader& manifest, int number) {
  auto value = manifest.next();
  if (!value && hasCode(value.error(), ErrorCode::Eof)) return std::nullopt;
  const std::string prefix = fmt::format("upload: reading batch entry {}", number);
  if (!value) return fail(wrap(prefix, value.error()));
  BatchEntry entry;
  if (Status decoded = decodeJson(*value, entry); !decoded) return fail(wrap(prefix, decoded.error()));
  return entry;
}

// Standard error text of one entry, held back while entries run side by side
// so that it comes out whole, in manifest order, just before the entry's
// record.
class HeldText {
 public:
  HeldText() : stream_(open_memstream(&data_, &size_)) {}
  ~HeldText() {
    if (stream_ != nullptr) std::fclose(stream_);
    std::free(data_);
  }
  HeldText(const HeldText&) = delete;
  HeldText& operator=(const HeldText&) = delete;

  std::FILE* stream() const { return stream_; }
  std::string text() {
    if (stream_ == nullptr || std::fflush(stream_) != 0) return {};
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
};

// A finished entry: its record or the error that ends the batch, and what
// it had to say on standard error.
struct EntryOutcome {
  Result<FileRef> record;
  std::string notes;
};

// An entry taken from the manifest, or the failure of taking it.
struct Claim {
  int number;
  Result<BatchEntry> entry;
};

// One batch on its way. Workers take entries from the manifest one at a
// time, in order, and upload them side by side; whoever finishes writes
// every record that is now next in manifest order. Entries may run ahead of
// the last record written by a few windows' worth only, so memory follows
// the number of jobs, never the length of the manifest.
class BatchRun {
 public:
  struct Settings {
    const Context& context;
    PdsSession& session;
    JsonReader& manifest;
    std::FILE* out;
    std::FILE* err;
    const Config& config;
    ProgressStyle progress;
    int jobs;
  };

  explicit BatchRun(const Settings& settings)
      : settings_(settings),
        records_(settings.out, JsonLayout::Line),
        window_(kWindowPerJob * settings.jobs),
        // With one job each entry draws its own line, as a single upload does.
        batchProgress_(settings.err, settings.jobs > 1 ? settings.progress : ProgressStyle{}),
        stdoutIsTerminal_(isatty(fileno(settings.out)) == 1) {}

  Status run() {
    if (settings_.jobs <= 1) {
      // One entry at a time on this thread, each drawing its own progress line.
      work();
    } else {
      std::vector<std::jthread> workers;
      try {
        for (int i = 0; i < settings_.jobs; ++i) workers.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // Out of threads: the batch goes on with those it has.
      }
      if (workers.empty()) work();
    }
    if (failure_) return fail(*failure_);
    return {};
  }

 private:
  static constexpr int kWindowPerJob = 4;

  void work() {
    while (std::optional<Claim> claim = claimNext()) {
      if (!claim->entry) {
        finish(claim->number, {fail(claim->entry.error()), {}});
      } else {
        finish(claim->number, upload(*claim->entry, claim->number));
      }
    }
  }

  // The next entry of the manifest, once the window has room for it; nothing
  // when the manifest has ended or the batch is stopping.
  std::optional<Claim> claimNext() {
    std::lock_guard reading(readMutex_);
    int number = 0;
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [this] { return stopped_ || nextNumber_ <= written_ + window_; });
      if (stopped_) return std::nullopt;
      number = nextNumber_++;
    }
    auto entry = readEntry(settings_.manifest, number);
    if (!entry) return Claim{number, fail(entry.error())};
    if (!entry->has_value()) {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      room_.notify_all();
      return std::nullopt;
    }
    if ((*entry)->file.empty()) return Claim{number, fail(fmt::format("upload: batch entry {} names no file", number))};
    return Claim{number, std::move(**entry)};
  }

  EntryOutcome upload(const BatchEntry& entry, int number) {
    if (settings_.jobs <= 1) {
      return {prefixed(entry, uploadBatchEntry(settings_.context, settings_.session, settings_.err, settings_.config,
                                               entry, number, settings_.progress)),
              {}};
    }
    HeldText notes;
    // Without memory for the held text a warning goes out at once instead.
    std::FILE* err = notes.stream() != nullptr ? notes.stream() : settings_.err;
    auto record = uploadBatchEntry(settings_.context, settings_.session, err, settings_.config, entry, number,
                                   ProgressStyle{}, [this, last = std::int64_t{0}](std::int64_t sent) mutable {
                                     batchProgress_.addSent(sent - last);
                                     last = sent;
                                   });
    return {prefixed(entry, std::move(record)), notes.text()};
  }

  static Result<FileRef> prefixed(const BatchEntry& entry, Result<FileRef> record) {
    if (!record) return fail(wrap(fmt::format("upload: {}", entry.file), record.error()));
    return record;
  }

  void finish(int number, EntryOutcome outcome) {
    std::lock_guard lock(mutex_);
    if (!outcome.record) stopped_ = true;
    finished_.emplace(number, std::move(outcome));
    writeReady();
    room_.notify_all();
  }

  // Writes the records that are next in manifest order, up to the first
  // failure, which becomes the batch's error.
  void writeReady() {
    while (!failure_ && !finished_.empty() && finished_.begin()->first == written_ + 1) {
      EntryOutcome outcome = std::move(finished_.begin()->second);
      finished_.erase(finished_.begin());
      if (!outcome.notes.empty()) {
        batchProgress_.erase();
        // Like any warning: one that cannot be written changes nothing about the upload.
        static_cast<void>(writeAll(settings_.err, outcome.notes));
      }
      if (!outcome.record) {
        failure_ = outcome.record.error();
      } else {
        if (stdoutIsTerminal_) batchProgress_.erase();
        if (Status written = records_.write(toJson(*outcome.record)); !written) failure_ = written.error();
      }
      if (failure_) {
        stopped_ = true;
        finished_.clear();
        return;
      }
      ++written_;
      batchProgress_.fileDone();
    }
  }

  Settings settings_;
  JsonWriter records_;
  const int window_;
  BatchProgressDisplay batchProgress_;
  const bool stdoutIsTerminal_;

  std::mutex readMutex_;  // one manifest reader at a time, so entries are numbered in order
  std::mutex mutex_;      // guards everything below, and the writing of records
  std::condition_variable room_;
  int nextNumber_ = 1;
  int written_ = 0;
  bool stopped_ = false;
  std::map<int, EntryOutcome> finished_;  // done, waiting for an earlier entry
  std::optional<Error> failure_;
};

}  // namespace

Status decodeJson(const Json& value, BatchEntry& out, std::string path) {
  auto fields = JsonFields::of(value, std::move(path));
  if (!fields) return fail(fields.error());
  if (Status s = fields->get("file", out.file); !s) return s;
  if (Status s = fields->get("mimeType", out.mimeType); !s) return s;
  return fields->get("tags", out.tags);
}

Status runUploadBatch(const CommandEnv& env, int manifestFd, const Config& config, const ProgressStyle& progress,
                      int jobs) {
  // One login for the whole batch, before any entry is read: a PDS limits logins far more tightly than tokens.
  StreamReporter reporter(env.err);
  auto session = logIn(env, config, reporter);
  if (!session) return fail(session.error());
  JsonReader manifest(env.context, manifestFd, kMaxInputValue);
  BatchRun::Settings settings{env.context, **session, manifest, env.out, env.err, config, progress, jobs};
  return BatchRun(settings).run();
}

Result<FileRef> uploadBatchEntry(const Context& context, PdsSession& session, std::FILE* err, const Config& config,
                                 const BatchEntry& entry, int number, const ProgressStyle& progress,
                                 BodyProgress onBodySent) {
  auto file = openUploadFile(entry.file);
  if (!file) return fail(file.error());
  UploadSettings settings{config, entry.mimeType, entry.tags, err, progress, number, std::move(onBodySent)};
  return uploadWithRetries(context, session, file->get(), entry.file, settings, fmt::format("upload: {}", entry.file));
}

}  // namespace oxel
