#include "cli/upload.h"

#include <fmt/format.h>

#include "base/io.h"
#include "base/json.h"
#include "cli/dry_run.h"
#include "cli/file_upload.h"
#include "cli/flags.h"
#include "cli/help.h"
#include "cli/hints.h"
#include "cli/instance_caller.h"
#include "cli/manifest.h"
#include "cli/runner.h"
#include "cli/upload_flags.h"
#include "cli/upload_run.h"
#include "instance/instance.h"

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
  auto manifest = openInput(line.batch, env.stdinFd);
  if (!manifest) return fail(manifest.error());
  InstanceCaller caller(env, line.config);
  Context reading(&env.context);
  JsonReader json(reading, manifest->fd(), kMaxInputValue);
  ManifestReader entries(json);
  if (line.dryRun) {
    return runDryRun(env, caller, {start->jobs, start->skip(), reading}, [&entries] { return entries.next(); });
  }
  std::optional<BatchTotals> totals;
  if (progress.enabled) totals = manifestTotals(env.context, manifest->fd());
  return runUploadBatch(env, caller, {start->jobs, progress, totals, start->skip(), reading}, manifestUploads(entries));
}

// The files named on the command line as a dry run takes them.
DryRunItems listedItems(const std::vector<std::string>& files, const UploadCommandLine& line) {
  return [&files, &line, next = std::size_t{0}]() mutable -> std::optional<ManifestItem> {
    if (next == files.size()) return std::nullopt;
    return ManifestItem{.entry = ManifestEntry{files[next++], line.mimeType, line.tags.tags()}};
  };
}

// Several files named on the command line: a batch of them, in their order.
Status uploadListCommand(const CommandEnv& env, const UploadCommandLine& line, const ProgressStyle& progress) {
  if (Status late = checkNoLateFlags(line.positional, "files"); !late) return late;
  auto start = startBatch(env, line);
  if (!start) return fail(start.error());
  InstanceCaller caller(env, line.config);
  Context reading(&env.context);
  if (line.dryRun)
    return runDryRun(env, caller, {start->jobs, start->skip(), reading}, listedItems(line.positional, line));
  std::optional<BatchTotals> totals;
  if (progress.enabled) totals = listedTotals(line.positional);
  return runUploadBatch(env, caller, {start->jobs, progress, totals, start->skip(), reading},
                        listedUploads(line.positional, line.mimeType, line.tags.tags()));
}

// Logs in, uploads the open file `fd` known as `name` and writes its record,
// indented, to standard output.
Status runUpload(const CommandEnv& env, int fd, std::string_view name, const UploadCommandLine& line,
                 const ProgressStyle& progress) {
  InstanceCaller caller(env, line.config);
  const UploadSettings settings{
      .mimeType = line.mimeType, .tags = line.tags.tags(), .progress = progress, .progressTo = env.err, .entry = 0};
  JobSource source = [&](int number) -> Result<std::optional<Job>> {
    if (number > 1) return std::nullopt;
    return Job{kUploadFile, std::string(name), [&](const JobRun& run) -> JobResult {
                 auto record = uploadWithRetries(caller, run, fd, name, settings, "");
                 if (!record && hasCode(record.error(), ErrorCode::OtherContentStored)) {
                   return fail(wrap(fmt::format("upload: {}", name), record.error()));
                 }
                 if (!record) return fail(record.error());
                 return Json(toJson(*record));
               }};
  };
  Context reading(&env.context);
  const RunSettings run{
      .context = env.context, .reading = reading, .clock = env.clock, .reporter = env.reporter, .tokens = &caller};
  return runInOrder(run, source, [&env](EntryOutcome uploaded) -> Status {
    JobResult& record = uploaded.result;
    if (!record) return fail(std::move(record.error()));
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): an upload always gives its record
    return JsonWriter(env.out, JsonLayout::Indented).write(**record);
  });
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
    InstanceCaller caller(env, line.config);
    Context reading(&env.context);
    return runDryRun(env, caller, {1, nullptr, reading}, listedItems(line.positional, line));
  }
  auto file = openUploadFile(name);
  if (!file) return fail(file.error());
  return runUpload(env, file->get(), name, line, progress);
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
