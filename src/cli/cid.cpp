#include "cli/cid.h"

#include <fmt/format.h>

#include "base/content_id.h"
#include "base/io.h"
#include "base/quote.h"
#include "cli/flags.h"
#include "cli/help.h"
#include "cli/manifest.h"
#include "cli/report.h"
#include "cli/runner.h"

namespace oxel {
namespace {

constexpr std::string_view kCidUsage = "usage: oxel cid FILE|-... or oxel cid --batch FILE|-";

// What the run hashes: a file named on the command line, where "-" is
// standard input, or a manifest's entry, where it is a file of that name as
// for an upload.
struct Named {
  std::string name;
  bool dashIsStdin = false;
};

Result<Input> open(const CommandEnv& env, const Named& named) {
  if (named.dashIsStdin) return openInput(named.name, env.stdinFd);
  auto fd = openForReading(named.name);
  if (!fd) return fail(fd.error());
  return Input::owned(std::move(*fd));
}

JobResult hash(const CommandEnv& env, const Context& context, const Named& named) {
  auto input = open(env, named);
  if (!input) return fail(wrap("cid", input.error()));
  auto id = identifyContent(context, input->fd());
  if (!id) return fail(wrap(fmt::format("cid: reading {}", named.name), id.error()));
  return Json{{"cid", id->cid}, {"file", named.name}};
}

Job hashJob(const CommandEnv& env, Named named) {
  std::string item = named.name;
  return Job{"", std::move(item),
             [&env, named = std::move(named)](const JobRun& run) { return hash(env, run.context, named); }};
}

// A manifest's entry as a job: its warnings, then its file's hash.
Job entryJob(const CommandEnv& env, ManifestItem item) {
  std::string named = item.entry ? item.entry->file : std::string();
  return Job{"", std::move(named), [&env, item = std::move(item)](const JobRun& run) -> JobResult {
               for (const std::string& warning : item.warnings) run.reporter.warning("cid: " + warning);
               if (!item.entry) return fail(wrap("cid", item.entry.error()));
               return hash(env, run.context, {item.entry->file});
             }};
}

// Every file's CID in order, each failure reported as it comes; the run
// fails at its end if any file could not be read.
Status hashAll(const CommandEnv& env, const JobSource& source) {
  int files = 0;
  int failed = 0;
  JobSink sink = [&](EntryOutcome done) -> Status {
    JobResult& id = done.result;
    ++files;
    // The signal that stops a read stops the whole run.
    if (!id && hasCode(id.error(), ErrorCode::Canceled)) return fail(std::move(id.error()));
    if (!id) {
      ++failed;
      return writeAll(env.err, errorLine(explainError(id.error())));
    }
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a hash always gives its CID
    const Json& found = **id;
    return writeAll(env.out, fmt::format("{}  {}\n", found["cid"].get<std::string>(),
                                         escapeControls(found["file"].get<std::string>())));
  };
  Context reading(&env.context);
  const RunSettings settings{.context = env.context,
                             .onFailure = FailurePolicy::ReportEvery,
                             .reading = reading,
                             .clock = env.clock,
                             .reporter = env.reporter};
  if (Status done = runInOrder(settings, source, sink); !done) return done;
  if (failed == 0) return {};
  return fail(fmt::format("cid: {} of {} files could not be read", failed, files));
}

Status cidOfManifest(const CommandEnv& env, const std::string& manifestName) {
  auto manifest = openInput(manifestName, env.stdinFd);
  if (!manifest) return fail(wrap("cid", manifest.error()));
  JsonReader json(env.context, manifest->fd(), kMaxInputValue);
  ManifestReader entries(json);
  return hashAll(env, [&](int) -> Result<std::optional<Job>> {
    std::optional<ManifestItem> item = entries.next();
    if (!item) return std::nullopt;
    return entryJob(env, std::move(*item));
  });
}

}  // namespace

Status cmdCid(const CommandEnv& env, const std::vector<std::string>& args) {
  std::string batch;
  FlagSet flags = newFlagSet("oxel cid", env.err);
  flags.stringFlag("batch", batch, "print the CID of every file a JSON-lines manifest names (a path, or - for stdin)");
  flags.setGuide(cidGuide());
  auto names = flags.parse(args);
  if (!names) return silenceHelp(fail(names.error()));
  if (!batch.empty()) {
    if (!names->empty()) return fail(std::string(kCidUsage));
    return cidOfManifest(env, batch);
  }
  if (names->empty()) return fail(std::string(kCidUsage));
  return hashAll(env, [&](int number) -> Result<std::optional<Job>> {
    if (number > std::ssize(*names)) return std::nullopt;
    return hashJob(env, {(*names)[static_cast<std::size_t>(number - 1)], true});
  });
}

}  // namespace oxel
