#include "cli/upload.h"

#include <fmt/format.h>

#include "atproto/session.h"
#include "base/io.h"
#include "base/json.h"
#include "cli/batch.h"
#include "cli/file_upload.h"
#include "cli/flags.h"
#include "cli/help.h"
#include "cli/hints.h"
#include "cli/instance_call.h"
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
    "with --batch: upload up to this many entries at once (1 to 64), records still in manifest order (env "
    "OXEL_JOBS)";

// The command line as parsed, before the mode is chosen.
struct UploadCommandLine {
  explicit UploadCommandLine(const Environment& environment) : jobs(environment) {}

  Config config;
  std::string mimeType;
  std::string batch;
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
  auto positional = parseInstanceCommand(env, flags, line.config, args);
  if (!positional) return fail(positional.error());
  line.positional = std::move(*positional);
  return {};
}

Status uploadBatchCommand(const CommandEnv& env, const UploadCommandLine& line, const ProgressStyle& progress) {
  if (!line.positional.empty()) {
    return fail("usage: oxel upload --batch FILE|- (the manifest names the files; don't also pass one)");
  }
  if (!line.mimeType.empty() || !line.tags.tags().empty()) {
    return fail("--batch carries a mimeType and tags per entry; --mime-type and --tag are for a single upload");
  }
  auto jobs = line.jobs.jobs();
  if (!jobs) return fail(jobs.error());
  auto manifest = openInput(line.batch, env.stdinFd);
  if (!manifest) return fail(manifest.error());
  return runUploadBatch(env, manifest->fd(), line.config, progress, *jobs);
}

Status uploadSingleCommand(const CommandEnv& env, const UploadCommandLine& line, const ProgressStyle& progress) {
  if (line.positional.size() != 1) {
    return fail(usageError("usage: oxel upload [--mime-type TYPE] [--tag TAG]... FILE", line.positional));
  }
  if (line.jobs.given()) return fail("--jobs is for --batch: a single upload sends one file");
  // Always a path, "-" included: a single upload must be able to seek its body.
  const std::string& name = line.positional.front();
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
  return withHint(uploadSingleCommand(env, line, progress), hintFactsOf(line.config));
}

Status runUpload(const CommandEnv& env, int fd, std::string_view name, const UploadSettings& settings) {
  const Config& config = settings.config;
  StreamReporter reporter(settings.err);
  auto session = logIn(env, config, reporter);
  if (!session) return fail(session.error());
  auto record = uploadWithRetries(env.context, **session, fd, name, settings, "");
  if (!record) return fail(record.error());
  return JsonWriter(env.out, JsonLayout::Indented).write(toJson(*record));
}

}  // namespace oxel
