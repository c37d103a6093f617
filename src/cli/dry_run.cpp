#include "cli/dry_run.h"

#include <fmt/format.h>

#include "base/content_id.h"
#include "base/io.h"
#include "cli/file_upload.h"
#include "cli/instance_caller.h"
#include "cli/report.h"
#include "cli/runner.h"
#include "cli/upload_run.h"
#include "instance/instance.h"
#include "instance/mime.h"

namespace oxel {
namespace {

// The line a file would be uploaded as; nothing when an earlier run
// recorded it.
JobResult inspect(const Context& context, const ManifestEntry& entry, const RecordedContent* recorded) {
  auto file = openUploadFile(entry.file);
  if (!file) return fail(file.error());
  auto size = bodySize(file->get());
  if (!size) return fail(wrap(fmt::format("measuring {}", entry.file), size.error()));
  std::string mimeType = detectMimeType(file->get(), entry.file, entry.mimeType);
  auto content = identifyContent(context, file->get());
  if (!content) return fail(wrap(fmt::format("reading {}", entry.file), content.error()));
  if (content->size != *size) return fail(fmt::format("{} changed size while it was read", entry.file));
  if (recorded != nullptr && recorded->holds(*content)) return std::nullopt;
  Json line = Json::object();
  line["file"] = entry.file;
  line["cid"] = content->cid;
  line["size"] = content->size;
  line["mimeType"] = mimeType;
  line["tags"] = entry.tags;
  return line;
}

// One item's job: its warnings, then its file inspected; a problem names
// the entry, as the real run's error would.
Job inspectionOf(ManifestItem item, const RecordedContent* recorded) {
  std::string file = item.entry ? item.entry->file : std::string();
  return Job{"", std::move(file), [item = std::move(item), recorded](const JobRun& run) -> JobResult {
               for (const std::string& warning : item.warnings) run.reporter.warning("upload: " + warning);
               if (!item.entry) return fail(wrap("upload", item.entry.error()));
               JobResult found = inspect(run.context, *item.entry, recorded);
               if (found) return found;
               if (item.number == 0) return fail(wrap("upload", found.error()));
               return fail(wrap(fmt::format("upload: {}", item.label()), found.error()));
             }};
}

// Logs in and mints one upload token: the password, the account and the
// audience all work, or the error says which does not.
Status proveSettings(const CommandEnv& env, InstanceCaller& caller) {
  auto token = caller.mint(env.context, kUploadFile);
  if (!token) return fail(token.error());
  return {};
}

}  // namespace

Status runDryRun(const CommandEnv& env, InstanceCaller& caller, const DryRunSettings& settings,
                 const DryRunItems& items) {
  // Settings that do not work fail the run as any upload would, with
  // nothing on standard output; the files' problems are still told.
  const Status proven = proveSettings(env, caller);
  JsonWriter lines(env.context, env.out, JsonLayout::Line);
  int files = 0;
  int problems = 0;
  int skipped = 0;
  JobSource source = [&](int) -> Result<std::optional<Job>> {
    std::optional<ManifestItem> item = items();
    if (!item) return std::nullopt;
    return inspectionOf(std::move(*item), settings.recorded);
  };
  JobSink sink = [&](const EntryOutcome& inspected) -> Status {
    const JobResult& found = inspected.result;
    ++files;
    if (!found && hasKind(found.error(), kCanceled)) return fail(found.error());
    if (!found) {
      ++problems;
      return writeAll(env.context, env.err, errorLine(explainError(found.error())));
    }
    if (!found->has_value()) {
      ++skipped;
      return {};
    }
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): an empty one was counted as skipped
    return proven ? lines.write(**found) : Status();
  };
  const RunSettings run{.context = env.context,
                        .jobs = settings.jobs,
                        .onFailure = FailurePolicy::ReportEvery,
                        .reading = settings.reading,
                        .clock = env.clock,
                        .reporter = env.reporter};
  if (Status done = runInOrder(run, source, sink); !done) return done;
  if (!proven) return proven;
  if (settings.recorded != nullptr) {
    if (Status s = reportSkipped(env.err, skipped); !s) return s;
  }
  if (problems == 0) return {};
  return fail(
      fmt::format("upload: dry run: {} of {} {} cannot be uploaded", problems, files, files == 1 ? "file" : "files"));
}

}  // namespace oxel
