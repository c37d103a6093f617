#include "cli/cid.h"

#include <fmt/format.h>

#include "base/content_id.h"
#include "base/io.h"
#include "base/quote.h"
#include "cli/flags.h"
#include "cli/manifest.h"
#include "cli/report.h"

namespace oxel {
namespace {

Result<Input> openNamed(const std::string& name) {
  auto fd = openForReading(name);
  if (!fd) return fail(fd.error());
  return Input::owned(std::move(*fd));
}

constexpr std::string_view kUsage = "usage: oxel cid FILE|-... or oxel cid --batch FILE|-";

// Counts the files named and those that could not be read, reporting each
// of those as it goes.
class CidRun {
 public:
  explicit CidRun(const CommandEnv& env) : env_(env) {}

  // On the command line "-" is standard input; in a manifest it is a file
  // of that name, as for an upload.
  Status named(const std::string& name, bool dashIsStdin) {
    ++files_;
    auto input = dashIsStdin ? openInput(name, env_.stdinFd) : openNamed(name);
    if (!input) return report(wrap("cid", input.error()));
    auto id = identifyContent(env_.context, input->fd());
    if (!id) return report(wrap(fmt::format("cid: reading {}", name), id.error()));
    return writeAll(env_.context, env_.out, fmt::format("{}  {}\n", id->cid, escapeControls(name)));
  }

  Status unreadableEntry(const ManifestItem& item) {
    ++files_;
    return report(wrap(fmt::format("cid: {}", item.label()), item.entry.error()));
  }

  Status outcome() const {
    if (failed_ == 0) return {};
    return fail(fmt::format("cid: {} of {} files could not be read", failed_, files_));
  }

 private:
  // A failure that ends the command: the signal that stops a read stops
  // the whole run, and nothing else is worth a line of its own.
  Status report(const Error& error) {
    if (hasCode(error, ErrorCode::Canceled)) return fail(error);
    ++failed_;
    return writeAll(env_.context, env_.err, errorLine(explainError(error)));
  }

  const CommandEnv& env_;
  int files_ = 0;
  int failed_ = 0;
};

Status cidOfManifest(const CommandEnv& env, const std::string& manifestName, CidRun& run) {
  auto manifest = openInput(manifestName, env.stdinFd);
  if (!manifest) return fail(wrap("cid", manifest.error()));
  JsonReader reader(env.context, manifest->fd(), kMaxInputValue);
  ManifestCursor cursor(reader);
  while (std::optional<ManifestItem> item = cursor.next()) {
    Status done = item->entry ? run.named(item->entry->file, false) : run.unreadableEntry(*item);
    if (!done) return done;
  }
  return run.outcome();
}

}  // namespace

Status cmdCid(const CommandEnv& env, const std::vector<std::string>& args) {
  std::string batch;
  FlagSet flags = newFlagSet("oxel cid", env.err);
  flags.stringFlag("batch", batch, "print the CID of every file a JSON-lines manifest names (a path, or - for stdin)");
  auto names = flags.parse(args);
  if (!names) return silenceHelp(fail(names.error()));
  CidRun run(env);
  if (!batch.empty()) {
    if (!names->empty()) return fail(std::string(kUsage));
    return cidOfManifest(env, batch, run);
  }
  if (names->empty()) return fail(std::string(kUsage));
  for (const std::string& name : *names) {
    if (Status done = run.named(name, true); !done) return done;
  }
  return run.outcome();
}

}  // namespace oxel
