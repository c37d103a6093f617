#include "cli/upload.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include "base/io.h"
#include "base/json.h"
#include "base/quote.h"
#include "cli/dry_run.h"
#include "cli/file_upload.h"
#include "cli/flags.h"
#include "cli/help.h"
#include "cli/hints.h"
#include "cli/instance_caller.h"
#include "cli/manifest.h"
#include "cli/results.h"
#include "cli/runner.h"
#include "cli/upload_flags.h"
#include "cli/upload_run.h"
#include "instance/instance.h"
#include "instance/stored_content.h"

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

constexpr std::string_view kJsonHelp =
    "print only JSON lines on standard output: one per file, {\"file\", \"record\"} or {\"file\", \"error\"}, and "
    "a {\"summary\"} line last";

constexpr std::string_view kStrictHelp =
    "with --batch: a key a manifest entry does not define is an error, not a warning";

// The command line as parsed, before the mode is chosen.
struct UploadCommandLine {
  UploadCommandLine(const Environment& environment, const std::vector<std::string>& words)
      : jobs(environment), args(words) {}

  Config config;
  std::string mimeType;
  std::string batch;
  std::string skipRecorded;
  bool dryRun = false;
  bool json = false;
  bool strict = false;
  TagFlags tags;
  JobsFlag jobs;
  std::vector<std::string> positional;
  const std::vector<std::string>& args;  // as given, for the command that completes a failed run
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
  flags.boolFlag("json", line.json, std::string(kJsonHelp));
  flags.boolFlag("strict", line.strict, std::string(kStrictHelp));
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
  if (std::optional<std::uint64_t> cutAt = recorded->cutShortAt()) {
    env.reporter.warning(
        fmt::format("upload: the records of {} end inside the record that begins on line {}, as a "
                    "run cut short leaves them; reading up to it",
                    line.skipRecorded, *cutAt));
  }
  return recorded;
}

// What an upload of several files settles before its first entry: how many
// run at once, and the records --skip-recorded names, if it was given.
struct BatchStart {
  int jobs = 1;
  std::optional<RecordedContent> recorded;

  // Points into this BatchStart, so the object has to live until the run that uses the pointer
  // ends; null means that nothing is skipped.
  const RecordedContent* skip() const { return recorded ? &*recorded : nullptr; }
};

Result<BatchStart> startBatch(const CommandEnv& env, const UploadCommandLine& line) {
  // A bad job count fails before the records file is opened.
  auto jobs = line.jobs.jobs();
  if (!jobs) return fail(jobs.error());
  BatchStart start{.jobs = *jobs, .recorded = std::nullopt};
  if (line.skipRecorded.empty()) return start;
  auto read = readRecorded(env, line);
  if (!read) return fail(read.error());
  start.recorded = std::move(*read);
  return start;
}

// Where standard output goes when that is a regular file: the records this
// run printed, which --skip-recorded can read back.
std::optional<std::string> stdoutFile(const CommandEnv& env) {
  const int fd = fileno(env.out);
  struct stat info{};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::array<char, PATH_MAX> path{};
  const ssize_t length = readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), path.data(), path.size() - 1);
  if (length <= 0) return std::nullopt;
  return std::string(path.data(), static_cast<std::size_t>(length));
}

// The command that sends what a failed run left: the same one, leaving out
// what the records printed so far hold, and adding to them. Nothing for
// output that --skip-recorded cannot read back.
std::string completionCommand(const CommandEnv& env, const UploadCommandLine& line) {
  if (line.json) return {};
  std::optional<std::string> refs = stdoutFile(env);
  if (!refs && !line.skipRecorded.empty() && line.skipRecorded != "-") refs = line.skipRecorded;
  std::vector<std::string> words{"oxel", "upload", "--skip-recorded", refs.value_or("REFS")};
  // The flags are what comes before the positional arguments.
  const std::size_t flagWords = line.args.size() - line.positional.size();
  for (std::size_t i = 0; i < line.args.size(); ++i) {
    const std::string& word = line.args[i];
    const bool flag = i < flagWords;
    if (flag && (word == "--skip-recorded" || word == "-skip-recorded")) {
      ++i;
      continue;
    }
    if (flag && (word.starts_with("--skip-recorded=") || word.starts_with("-skip-recorded="))) continue;
    words.push_back(word);
  }
  std::string command;
  for (const std::string& word : words) command += (command.empty() ? "" : " ") + shellWord(word);
  command += " >> " + shellWord(refs.value_or("REFS"));
  if (!refs) command += " (REFS: a file that holds the records this run printed)";
  return command;
}

// An upload of several files as the command line sets it up.
UploadBatch batchOf(const CommandEnv& env, const UploadCommandLine& line, const BatchStart& start,
                    const ProgressStyle& progress, std::optional<BatchTotals> totals, const Context& reading) {
  return {.jobs = start.jobs,
          .progress = progress,
          .totals = totals,
          .recorded = start.skip(),
          .reading = reading,
          .json = line.json,
          .completion = completionCommand(env, line)};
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
  InstanceCaller caller(env, line.config, line.dryRun ? WarmUp::Never : WarmUp::WhileLoggingIn);
  Context reading(&env.context);
  JsonReader json(reading, manifest->fd(), kMaxInputValue);
  ManifestReader entries(json, line.strict);
  if (line.dryRun) {
    return runDryRun(env, caller, {start->jobs, start->skip(), reading}, [&entries] { return entries.next(); });
  }
  std::optional<BatchTotals> totals;
  if (progress.enabled) totals = manifestTotals(env.context, manifest->fd());
  return runUploadBatch(env, caller, batchOf(env, line, *start, progress, totals, reading), manifestUploads(entries));
}

// The files named on the command line as a dry run takes them.
DryRunItems listedItems(const std::vector<std::string>& files, const UploadCommandLine& line) {
  return [&files, &line, next = std::size_t{0}]() mutable -> std::optional<ManifestItem> {
    if (next == files.size()) return std::nullopt;
    return ManifestItem{.entry = ManifestEntry{files[next++], line.mimeType, line.tags.tags()}};
  };
}

// What to do about a file that cannot be sent as named.
std::string unsendableHint(const std::string& file) {
  struct stat info{};
  if (stat(file.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    std::string_view folder(file);
    while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
    return fmt::format("{} is a directory: name the files in it instead, such as {}/*; nothing was sent",
                       escapeControls(file), escapeControls(folder));
  }
  return "nothing was sent: every file named is opened and measured before the login";
}

// Opens and measures every file named before the login, so that a mistake
// in the list costs no request and sends nothing.
Status checkListedFiles(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    auto opened = openUploadFile(file);
    std::optional<Error> problem;
    if (!opened) {
      problem = opened.error();
    } else if (auto size = bodySize(opened->get()); !size) {
      problem = wrap(fmt::format("measuring {}", file), size.error());
    }
    if (!problem) continue;
    Error refused = wrap(fmt::format("upload: {}", file), std::move(*problem));
    refused.setHint(unsendableHint(file));
    return fail(std::move(refused));
  }
  return {};
}

// Several files named on the command line: a batch of them, in their order.
Status uploadListCommand(const CommandEnv& env, const UploadCommandLine& line, const ProgressStyle& progress) {
  if (Status late = checkNoLateFlags(line.positional, "files"); !late) return late;
  if (!line.dryRun) {
    if (Status checked = checkListedFiles(line.positional); !checked) return checked;
  }
  auto start = startBatch(env, line);
  if (!start) return fail(start.error());
  InstanceCaller caller(env, line.config, line.dryRun ? WarmUp::Never : WarmUp::WhileLoggingIn);
  Context reading(&env.context);
  if (line.dryRun)
    return runDryRun(env, caller, {start->jobs, start->skip(), reading}, listedItems(line.positional, line));
  std::optional<BatchTotals> totals;
  if (progress.enabled) totals = listedTotals(line.positional);
  UploadBatch batch = batchOf(env, line, *start, progress, totals, reading);
  batch.entries = static_cast<int>(line.positional.size());
  return runUploadBatch(env, caller, batch, listedUploads(line.positional, line.mimeType, line.tags.tags()));
}

// Logs in, uploads the open file `fd` known as `name` and writes its record,
// indented, to standard output.
Status runUpload(const CommandEnv& env, int fd, std::string_view name, const UploadCommandLine& line,
                 const ProgressStyle& progress) {
  InstanceCaller caller(env, line.config, WarmUp::WhileLoggingIn);
  const UploadSettings settings{
      .mimeType = line.mimeType, .tags = line.tags.tags(), .progress = progress, .progressTo = env.err, .entry = 0};
  JobSource source = [&](int number) -> Result<std::optional<Job>> {
    if (number > 1) return std::nullopt;
    return Job{kUploadFile, std::string(name), [&](const JobRun& run) -> JobResult {
                 auto record = uploadWithRetries(caller, run, fd, name, settings, "");
                 if (!record && hasKind(record.error(), kOtherContentStored)) {
                   return fail(wrap(fmt::format("upload: {}", name), record.error()));
                 }
                 if (!record) return fail(record.error());
                 return Json(toJson(*record));
               }};
  };
  Context reading(&env.context);
  const RunSettings run{
      .context = env.context, .reading = reading, .clock = env.clock, .reporter = env.reporter, .tokens = &caller};
  ResultWriter results(
      env,
      {.json = line.json, .itemKey = "file", .resultKey = "record", .text = [](const std::string&, const Json& record) {
         return encodeJson(record, JsonLayout::Indented) + "\n";
       }});
  Status done = runInOrder(run, source, [&results](const EntryOutcome& uploaded) { return results.take(uploaded); });
  if (Status summarized = results.summarize(1, caller.retries()); !summarized && done) return summarized;
  return done;
}

Status uploadSingleCommand(const CommandEnv& env, const UploadCommandLine& line, const ProgressStyle& progress) {
  if (line.jobs.given())
    return fail("--jobs is for a batch (--batch, or several files): a single upload sends one file");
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
  UploadCommandLine line(env.environment, args);
  if (Status parsed = parseCommandLine(env, args, line); !parsed) return silenceHelp(parsed);
  ProgressStyle progress = ProgressStyle::forStream(env.err, env.environment);
  // A log's lines come from every thread as they happen; a line redrawn in
  // place among them would break them.
  if (line.config.verbose.on) progress.enabled = false;
  if (!line.batch.empty()) return withHint(uploadBatchCommand(env, line, progress), hintFactsOf(line.config));
  if (line.positional.empty()) {
    return fail(usageError("usage: oxel upload [--mime-type TYPE] [--tag TAG]... FILE...", line.positional));
  }
  // A file left out when recorded is a batch of one: its record, if any, is
  // a line to add to the others.
  if (line.positional.size() > 1 || !line.skipRecorded.empty()) {
    return withHint(uploadListCommand(env, line, progress), hintFactsOf(line.config));
  }
  return withHint(uploadSingleCommand(env, line, progress), hintFactsOf(line.config));
}

}  // namespace oxel
