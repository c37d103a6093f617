#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/command.h"
#include "cli/config.h"
#include "instance/fileref.h"
#include "instance/recorded_content.h"
#include "net/http.h"
#include "term/progress.h"

namespace oxel {

class IdentityDirectory;
class PdsSession;

// One value of a batch manifest: the file to send and what to send with it.
struct BatchEntry {
  std::string file;
  std::string mimeType;  // empty: detect it as a single upload would
  std::vector<std::string> tags;
};

// Reads an entry by the record rules: keys in any letter case, unknown keys
// ignored, null as an entry without members.
Status decodeJson(const Json& value, BatchEntry& out, std::string path = {});

// Entries of one batch in flight at once, as --jobs and OXEL_JOBS allow.
inline constexpr int kMaxJobs = 64;

// Logs in once, then uploads the file of every manifest entry as the entries
// arrive, up to `jobs` of them at once, and writes each record as one line
// to `out` in manifest order, as soon as it and every entry before it are
// done. Stops at the first entry that fails, in manifest order: no further
// entry starts, those in flight finish, the records before the failed one
// are written, and its error is the result.
// With `recorded`, an entry whose file it holds is neither sent nor printed,
// and one line on `env.err` at the end says how many were left out so.
Status runUploadBatch(const CommandEnv& env, int manifestFd, const Config& config, const ProgressStyle& progress,
                      int jobs = 1, const RecordedContent* recorded = nullptr);

// The line that says how many entries a batch left out as recorded.
Status reportSkipped(std::FILE* err, int skipped);

// Whether `recorded` holds the file an entry names. Files of a size no record
// has are not read; any failure to tell is left for the upload to report.
bool isRecorded(const Context& context, const RecordedContent& recorded, const std::string& file);

// Opens the entry's file, mints a token for it on the batch's session and
// uploads it, showing progress as entry `number` and telling `onBodySent`
// (if set) how far the body got. The file is closed again on every path.
Result<FileRef> uploadBatchEntry(const Context& context, PdsSession& session, std::FILE* err, const Config& config,
                                 const BatchEntry& entry, int number, const ProgressStyle& progress,
                                 BodyProgress onBodySent = {});

}  // namespace oxel
