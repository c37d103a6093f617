#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/command.h"
#include "cli/manifest.h"
#include "instance/recorded_content.h"
#include "term/progress.h"

namespace oxel {

class InstanceCaller;

// One file of an upload of several, as its source hands it out: the entry
// and the warnings about it that come out when its turn starts.
struct UploadItem {
  ManifestEntry entry;
  std::vector<std::string> warnings{};
};

// The files in order: entry `number`, nothing after the last, or the error
// of reading it, which ends the upload there. It may block, on the context
// given as `reading`.
using UploadSource = std::function<Result<std::optional<UploadItem>>(int number)>;

// What an upload of several files runs with beside its files.
struct UploadBatch {
  int jobs = 1;
  ProgressStyle progress;
  // What the batch will send, when known before it starts; it makes the
  // progress line show how far along the batch is.
  std::optional<BatchTotals> totals;
  // Entries whose file it holds are left out, and counted; they cost no
  // request, and a batch whose every entry is left out logs in not at all.
  const RecordedContent* recorded = nullptr;
  const Context& reading;  // the context the source reads with
  bool json = false;       // results as JSON lines (--json)
  // How many entries there are, when known before the run.
  std::optional<int> entries{};
  // The command that completes the run after a failure; empty: none.
  std::string completion{};
};

// Uploads every file the source names over one login, up to `jobs` at
// once, and writes each record as one line, in entry order. The login comes
// before the first entry is read — while a manifest's producer may still be
// writing it — unless entries may be left out, when it comes before the
// first entry that is sent. Stops at the first entry that fails, whose
// error then carries a hint naming it and how to complete the run.
Status runUploadBatch(const CommandEnv& env, InstanceCaller& caller, const UploadBatch& batch,
                      const UploadSource& source);

// The entries of a JSON-lines manifest, read as they are needed; errors and
// warnings name the entry's number and the line it begins on.
UploadSource manifestUploads(ManifestReader& manifest);

// The files named on the command line, each with the same type and tags.
UploadSource listedUploads(const std::vector<std::string>& files, const std::string& mimeType,
                           const std::vector<std::string>& tags);

// What the files named on the command line add up to, found without opening
// them; nothing if one cannot be measured.
std::optional<BatchTotals> listedTotals(const std::vector<std::string>& files);

// What the entries of the manifest open as `fd` add up to, by a scan of it
// before the batch through a description of its own; nothing for a manifest
// that is not a regular file (standard input from a producer cannot be read
// twice) or that the scan cannot read to its end.
std::optional<BatchTotals> manifestTotals(const Context& context, int fd);

// The line that says how many entries a run left out as recorded.
Status reportSkipped(std::FILE* err, int skipped);

}  // namespace oxel
