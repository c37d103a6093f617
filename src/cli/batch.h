#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/batch_run.h"
#include "cli/command.h"
#include "cli/config.h"
#include "instance/fileref.h"
#include "instance/recorded_content.h"
#include "net/http.h"
#include "term/progress.h"

namespace oxel {

// One file of a batch: the file to send and what to send with it.
struct BatchEntry {
  std::string file;
  std::string mimeType;  // empty: detect it as a single upload would
  std::vector<std::string> tags;
  std::string warnings{};  // about the manifest's entry, written when the entry starts
};

// Reads an entry by the record rules: keys in any letter case, unknown keys
// ignored, null as an entry without members.
Status decodeJson(const Json& value, BatchEntry& out, std::string path = {});

// What is wrong with a manifest entry that does not stop its upload: one
// note for each key an entry does not define, with the known key it most
// likely stands for, as `unknown key "tag"; did you mean "tags"?`.
std::vector<std::string> unknownKeyNotes(const Json& entry);

// A batch's files in order: entry `number`, nothing after the last, or the
// error of reading it.
using EntrySource = std::function<Result<std::optional<BatchEntry>>(int number)>;

// The line that says how many entries a batch left out as recorded.
Status reportSkipped(std::FILE* err, int skipped);

// The entries of a JSON-lines manifest, read as they are needed; errors name
// the entry's number and the line it begins on.
EntrySource manifestEntries(JsonReader& manifest);

// The files named on the command line, each with the same type and tags.
EntrySource listedEntries(const std::vector<std::string>& files, const std::string& mimeType,
                          const std::vector<std::string>& tags);

// What the files named on the command line add up to, found without opening
// them; nothing if one cannot be measured.
std::optional<BatchTotals> listedTotals(const std::vector<std::string>& files);

// What the entries of the manifest open as `fd` add up to, by a scan of it
// before the batch through a description of its own; nothing for a manifest that is
// not a regular file (standard input from a producer cannot be read twice)
// or that the scan cannot read to its end.
std::optional<BatchTotals> manifestTotals(const Context& context, int fd);

// What a batch of upload entries is run with beside its entries.
struct UploadBatch {
  const Config& config;
  ProgressStyle progress;
  int jobs = 1;
  const Context& reading;  // the context `entries` reads with
  std::optional<BatchTotals> totals;
  // Entries whose file it holds are left out, and counted.
  const RecordedContent* recorded = nullptr;
};

// Uploads the file of every entry over one login, as runBatch runs entries,
// and writes each record as one line, in entry order.
Status runUploadBatch(const CommandEnv& env, const UploadBatch& batch, const EntrySource& entries);

}  // namespace oxel
