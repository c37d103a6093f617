/*
 * Computes the content IDs of files, named as arguments or listed in a manifest, and prints them.
 * Both forms become a job source that hands out one job per file, and hashAll runs those jobs in
 * order and feeds each outcome to a result writer. A file's failure travels in its own job's
 * result, so later files still run and the tally decides the final status. The jobs refer to the
 * command environment without copying it, so it must outlive the run.
 */
#include "cli/cid.h"

#include <fmt/format.h>

#include "base/content_id.h"
#include "base/io.h"
#include "base/quote.h"
#include "cli/config.h"
#include "cli/flags.h"
#include "cli/help.h"
#include "cli/manifest.h"
#include "cli/report.h"
#include "cli/results.h"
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

// A manifest entry called "-" must open a file of that name: with --batch - standard input is
// already being read as the manifest.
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
  return Json{{"cid", id->cid}};
}

Job hashJob(const CommandEnv& env, Named named) {
  // Copied first, because the closure below takes `named` by move while the job needs the name as
  // its item too.
  std::string item = named.name;
  return Job{"", std::move(item),
             [&env, named = std::move(named)](const JobRun& run) { return hash(env, run.context, named); }};
}

// A manifest's entry as a job: its warnings, then its file's hash.
Job entryJob(const CommandEnv& env, ManifestItem item) {
  // A bad entry still becomes a job, with an empty name, so that its error is reported in its
  // place among the others.
  std::string named = item.entry ? item.entry->file : std::string();
  return Job{"", std::move(named), [&env, item = std::move(item)](const JobRun& run) -> JobResult {
               for (const std::string& warning : item.warnings) run.reporter.warning("cid: " + warning);
               if (!item.entry) return fail(wrap("cid", item.entry.error()));
               return hash(env, run.context, {item.entry->file});
             }};
}

std::string cidLine(const std::string& file, const Json& found) {
  return fmt::format("{}  {}\n", found["cid"].get<std::string>(), escapeControls(file));
}

// Every file's CID in order, each failure reported as it comes; the run
// fails at its end if any file could not be read.
Status hashAll(const CommandEnv& env, bool json, const JobSource& source) {
  ResultWriter results(env, {.json = json, .itemKey = "file", .text = cidLine});
  // Only the signal that stops a read stops the whole run.
  JobSink sink = [&results](const EntryOutcome& hashed) { return results.takeAndGoOn(hashed); };
  Context reading(&env.context);
  const RunSettings settings{.context = env.context,
                             .onFailure = FailurePolicy::ReportEvery,
                             .reading = reading,
                             .clock = env.clock,
                             .reporter = env.reporter};
  if (Status done = runInOrder(settings, source, sink); !done) return done;
  // No total is given, since a manifest's length is not known ahead, and retries are 0 because
  // hashing calls no instance.
  if (Status summarized = results.summarize(std::nullopt, 0); !summarized) return summarized;
  const RunTally& tally = results.tally();
  if (tally.failed == 0) return {};
  // With 3 files done and 2 failed this reads "2 of 5 files could not be read".
  return fail(fmt::format("cid: {} of {} files could not be read", tally.failed, tally.done + tally.failed));
}

Status cidOfManifest(const CommandEnv& env, bool json, const std::string& manifestName) {
  auto manifest = openInput(manifestName, env.stdinFd);
  if (!manifest) return fail(wrap("cid", manifest.error()));
  JsonReader reader(env.context, manifest->fd(), kMaxInputValue);
  ManifestReader entries(reader);
  // The job number is ignored: each call moves the reader on by one entry, so entries come out in
  // manifest order.
  return hashAll(env, json, [&](int) -> Result<std::optional<Job>> {
    std::optional<ManifestItem> item = entries.next();
    if (!item) return std::nullopt;
    return entryJob(env, std::move(*item));
  });
}

}  // namespace

Status cmdCid(const CommandEnv& env, const std::vector<std::string>& args) {
  std::string batch;
  bool json = false;
  FlagSet flags = newFlagSet("oxel cid", env.err);
  flags.boolFlag(
      "json", json,
      "print only JSON lines on standard output: one per file, {\"file\", \"cid\"} or {\"file\", \"error\"}, "
      "and a {\"summary\"} line last");
  flags.stringFlag("batch", batch, "print the CID of every file a JSON-lines manifest names (a path, or - for stdin)");
  flags.setGuide(cidGuide());
  VerboseFlag verbose;
  verbose.registerWith(flags, env.environment);
  auto names = flags.parse(args);
  if (!names) return silenceHelp(fail(names.error()));
  if (Status applied = verbose.apply(env); !applied) return applied;
  // An empty --batch value counts as no --batch at all, so the command then expects file names.
  if (!batch.empty()) {
    if (!names->empty()) return fail(std::string(kCidUsage));
    return cidOfManifest(env, json, batch);
  }
  if (names->empty()) return fail(std::string(kCidUsage));
  return hashAll(env, json, [&](int number) -> Result<std::optional<Job>> {
    // Job numbers start at 1: for two names, 1 and 2 pick indexes 0 and 1, and 3 ends the source.
    if (number > std::ssize(*names)) return std::nullopt;
    return hashJob(env, {(*names)[static_cast<std::size_t>(number - 1)], true});
  });
}

}  // namespace oxel
