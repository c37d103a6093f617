#include "cli/upload.h"

#include <fmt/format.h>

#include "atproto/session.h"
#include "base/io.h"
#include "base/json.h"
#include "cli/batch.h"
#include "cli/dry_run.h"
#include "cli/file_upload.h"
#include "cli/flags.h"
#include "cli/help.h"
#include "cli/hints.h"
#include "cli/instance_call.h"
#include "cli/manifest.h"
#include "cli/report.h"
#include "cli/upload_flags.h"
#include "instance/instance.h"
#include "net/xrpc.h"

namespace oxel {
namespace {

constexpr std::string_view kBatchHelp =
    "upload every file named by a JSON-lines manifest (a path, or - for stdin) in one session; each line is "
    "{\"file\": ..., \"mimeType\": ..., \"tags\": [...]}";
constexpr std::string_view kTagHelp =
    "attach a tag to this upload (repeatable, e.g. --tag oxel --tag v0.1.0); the server enforces the limits (see "
    "dev.oxel.repo.uploadFile)";

constexpr std::string_view kJobsHelp =
    "with --batch or several files: upload up to this many at once (1 to 64), records still in order (env "
    "OXEL_JOBS)";

constexpr std::string_view kDryRunHelp =
    "open, measure, hash and type every file, log in and mint one upload token, and upload nothing: prints "
    "{\"file\", \"cid\", \"size\", \"mimeType\", \"tags\"} per file and reports every problem";

constexpr std::string_view kSkipRecordedHelp =
    "with --batch or several files: leave out every entry whose CID and size a record in this file (as upload prints "
    "them) holds "
    "for this instance; it is read whole first, so the output may be appended to it";

// The command line as parsed, before the mode is chosen.
struct UploadCommandLine {
  explicit UploadCommandLine(const Environment& environment) : jobs(environment) {}

  Config config;
  std::string mimeType;
  std::string batch;
  std::string skipRecorded;
  bool dryRun = false;
  TagFlags tags;
  JobsFlag jobs;
  std::vector<std::string> positional;
};

Status parseCommandLine(const CommandEnv& env, const std::vector<std::string>& args, UploadCommandLine& line) {
  FlagSet flags = newFlagSet("oxel upload", env.err);
  flags.setGuide(uploadGuide());
  flags.stringFlag("mime-type", line.mimeType, "override the detected Content-Type");
  flags.stringFlag("batch", line.batch, std::string(kBatchHelp));
  flags.valueFlag("tag", line.tags, std::string(kTagHelp));
  flags.valueFlag("jobs", line.jobs, std::string(kJobsHelp));
  flags.boolFlag("dry-run", line.dryRun, std::string(kDryRunHelp));
  flags.stringFlag("skip-recorded", line.skipRecorded, std::string(kSkipRecordedHelp));
  auto positional = parseInstanceCommand(env, flags, line.config, args);
  if (!positional) return fail(positional.error());
  line.positional = std::move(*positional);
  return {};
}

// The records of an earlier run, read whole before anything is written, so
// that the output may go to the end of the same file.
Result<RecordedContent> readRecorded(const CommandEnv& env, const UploadCommandLine& line) {
  if (line.skipRecorded == "-" && line.batch == "-") {
    return fail("--skip-recorded and --batch cannot both read standard input");
  }
  const std::string prefix = fmt::format("upload: reading the records of {}", line.skipRecorded);
  auto input = openInput(line.skipRecorded, env.stdinFd);
  if (!input) return fail(wrap(prefix, input.error()));
  JsonReader records(env.context, input->fd(), kMaxInputValue);
  auto recorded = RecordedContent::read(records, line.config.publicBase());
  if (!recorded) return fail(wrap(prefix, recorded.error()));
  return recorded;
}

// What an upload of several files settles before its first entry: how many
// run at once, and the records --skip-recorded names, if it was given.
struct BatchStart {
  int jobs = 1;
  std::optional<RecordedContent> recorded;

  const RecordedContent* skip() const { return recorded ? &*recorded : nullptr; }
};

Result<BatchStart> startBatch(const CommandEnv& env, const UploadCommandLine& line) {
  auto jobs = line.jobs.jobs();
  if (!jobs) return fail(jobs.error());
  BatchStart start{.jobs = *jobs, .recorded = std::nullopt};
  if (line.skipRecorded.empty()) return start;
  auto read = readRecorded(env, line);
  if (!read) return fail(read.error());
  start.recorded = std::move(*read);
  return start;
}

std::vector<ManifestItem> readWholeManifest(const CommandEnv& env, int fd) {
  JsonReader reader(env.context, fd, kMaxInputValue);
  ManifestCursor cursor(reader);
  std::vector<ManifestItem> items;
  while (std::optional<ManifestItem> item = cursor.next()) items.push_back(std::move(*item));
  return items;
}

Status uploadBatchCommand(const CommandEnv& env, const UploadCommandLine& line, const ProgressStyle& progress) {
  if (!line.positional.empty()) {
    return fail("usage: oxel upload --batch FILE|- (the manifest names the files; don't also pass one)");
  }
  if (!line.mimeType.empty() || !line.tags.tags().empty()) {
    return fail(
        "--batch carries a mimeType and tags per entry; --mime-type and --tag are for files on the command line");
  }
  auto start = startBatch(env, line);
  if (!start) return fail(start.error());
  const int jobs = start->jobs;
  const RecordedContent* skip = start->skip();
  auto manifest = openInput(line.batch, env.stdinFd);
  if (!manifest) return fail(manifest.error());
  if (line.dryRun) return runDryRun(env, line.config, readWholeManifest(env, manifest->fd()), jobs, skip);
  std::optional<BatchTotals> totals;
  if (progress.enabled) totals = manifestTotals(env.context, manifest->fd());
  Context reading(&env.context);
  JsonReader entries(reading, manifest->fd(), kMaxInputValue);
  return runUploadBatch(env, {line.config, progress, jobs, reading, totals, skip}, manifestEntries(entries));
}

// Several files named on the command line: a batch of them, in their order.
Status uploadListCommand(const CommandEnv& env, const UploadCommandLine& line, const ProgressStyle& progress) {
  if (Status late = checkNoLateFlags(line.positional, "files"); !late) return late;
  auto start = startBatch(env, line);
  if (!start) return fail(start.error());
  const int jobs = start->jobs;
  const RecordedContent* skip = start->skip();
  if (line.dryRun) {
    std::vector<ManifestItem> items;
    items.reserve(line.positional.size());
    for (const std::string& file : line.positional) {
      items.push_back({0, 0, BatchEntry{file, line.mimeType, line.tags.tags()}});
    }
    return runDryRun(env, line.config, items, jobs, skip);
  }
  std::optional<BatchTotals> totals;
  if (progress.enabled) totals = listedTotals(line.positional);
  Context reading(&env.context);
  return runUploadBatch(env, {line.config, progress, jobs, reading, totals, skip},
                        listedEntries(line.positional, line.mimeType, line.tags.tags()));
}

// Logs in, uploads the open file `fd` known as `name` and writes its record,
// indented, to standard output.
Status runUpload(const CommandEnv& env, int fd, std::string_view name, const UploadSettings& settings) {
  const Config& config = settings.config;
  StreamReporter reporter(settings.err);
  auto session = logIn(env, config, reporter);
  if (!session) return fail(session.error());
  auto record = uploadWithRetries(env.context, **session, fd, name, settings, "");
  if (!record && hasCode(record.error(), ErrorCode::OtherContentStored)) {
    return fail(wrap(fmt::format("upload: {}", name), record.error()));
  }
  if (!record) return fail(record.error());
  return JsonWriter(env.context, env.out, JsonLayout::Indented).write(toJson(*record));
}

Status uploadSingleCommand(const CommandEnv& env, const UploadCommandLine& line, const ProgressStyle& progress) {
  if (line.jobs.given())
    return fail("--jobs is for a batch (--batch, or several files): a single upload sends one file");
  if (!line.skipRecorded.empty()) {
    return fail("--skip-recorded is for a batch (--batch, or several files): it completes an earlier batch");
  }
  // Always a path, "-" included: a single upload must be able to seek its body.
  const std::string& name = line.positional.front();
  if (line.dryRun) {
    std::vector<ManifestItem> items;
    items.push_back({0, 0, BatchEntry{name, line.mimeType, line.tags.tags()}});
    return runDryRun(env, line.config, items, 1, nullptr);
  }
  auto file = openUploadFile(name);
  if (!file) return fail(file.error());
  UploadSettings settings{line.config, line.mimeType, line.tags.tags(), env.err, progress, 0};
  return runUpload(env, file->get(), name, settings);
}

}  // namespace

Status cmdUpload(const CommandEnv& env, const std::vector<std::string>& args) {
  UploadCommandLine line(env.environment);
  if (Status parsed = parseCommandLine(env, args, line); !parsed) return silenceHelp(parsed);
  const ProgressStyle progress = ProgressStyle::forStream(env.err, env.environment);
  if (!line.batch.empty()) return withHint(uploadBatchCommand(env, line, progress), hintFactsOf(line.config));
  if (line.positional.empty()) {
    return fail(usageError("usage: oxel upload [--mime-type TYPE] [--tag TAG]... FILE...", line.positional));
  }
  if (line.positional.size() > 1) return withHint(uploadListCommand(env, line, progress), hintFactsOf(line.config));
  return withHint(uploadSingleCommand(env, line, progress), hintFactsOf(line.config));
}

}  // namespace oxel
