#include "cli/dry_run.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "atproto/session.h"
#include "base/content_id.h"
#include "base/io.h"
#include "cli/file_upload.h"
#include "cli/instance_call.h"
#include "cli/report.h"
#include "instance/instance.h"
#include "instance/mime.h"

namespace oxel {
namespace {

// What a dry run found for one item: the line to print, nothing when an
// earlier run recorded the file, or the problem.
using Finding = Result<std::optional<Json>>;

Finding inspect(const Context& context, const BatchEntry& entry, const RecordedContent* recorded) {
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

// Every item's finding, in order, from up to `jobs` threads at once.
std::vector<Finding> inspectAll(const Context& context, const std::vector<ManifestItem>& items, int jobs,
                                const RecordedContent* recorded) {
  std::vector<Finding> findings(items.size(), Finding(std::nullopt));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < items.size(); i = next++) {
      const ManifestItem& item = items[i];
      findings[i] = item.entry ? inspect(context, *item.entry, recorded) : Finding(fail(item.entry.error()));
    }
  };
  std::vector<std::jthread> workers;
  try {
    const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(jobs), items.size());
    for (std::size_t i = 1; i < wanted; ++i) workers.emplace_back(work);
  } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): handled below
    // Out of threads: this one does the rest.
  }
  work();
  return findings;
}

Status reportProblem(std::FILE* err, const ManifestItem& item, const Error& error) {
  Error problem = item.number == 0 ? wrap("upload", error) : wrap(fmt::format("upload: {}", item.label()), error);
  return writeAll(err, errorLine(explainError(problem)));
}

// Logs in and mints one upload token: the password, the account and the
// audience all work, or the error says which does not.
Status proveSettings(const CommandEnv& env, const Config& config) {
  StreamReporter reporter(env.err);
  auto session = logIn(env, config, reporter);
  if (!session) return fail(session.error());
  auto token = mintFromSession(env.context, **session, config.aud, kUploadFile);
  if (!token) return fail(token.error());
  return {};
}

}  // namespace

Status runDryRun(const CommandEnv& env, const Config& config, const std::vector<ManifestItem>& items, int jobs,
                 const RecordedContent* recorded) {
  std::vector<Finding> findings = inspectAll(env.context, items, jobs, recorded);
  for (const Finding& finding : findings) {
    if (!finding && hasCode(finding.error(), ErrorCode::Canceled)) return fail(finding.error());
  }
  // Settings that do not work fail the run as any upload would, with
  // nothing on standard output; the files' problems are still told.
  if (Status proven = proveSettings(env, config); !proven) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (findings[i]) continue;
      if (Status s = reportProblem(env.err, items[i], findings[i].error()); !s) return s;
    }
    return proven;
  }
  JsonWriter lines(env.context, env.out, JsonLayout::Line);
  int problems = 0;
  int skipped = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Finding& finding = findings[i];
    Status written;
    if (!finding) {
      ++problems;
      written = reportProblem(env.err, items[i], finding.error());
    } else if (const auto& line = *finding; !line) {
      ++skipped;
    } else {
      written = lines.write(*line);
    }
    if (!written) return written;
  }
  if (recorded != nullptr) {
    if (Status s = reportSkipped(env.err, skipped); !s) return s;
  }
  if (problems == 0) return {};
  return fail(fmt::format("upload: dry run: {} of {} {} cannot be uploaded", problems, items.size(),
                          items.size() == 1 ? "file" : "files"));
}

}  // namespace oxel
