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

// Logs in once, then uploads the file of every manifest entry in turn, as the
// entries arrive, and writes each record as one line to `out` as soon as it
// is made. Stops at the first entry that fails; records written before it
// stay written.
Status runUploadBatch(const CommandEnv& env, int manifestFd, const Config& config, const ProgressStyle& progress);

// Opens the entry's file, mints a token for it on the batch's session and
// uploads it, showing progress as entry `number`. The file is closed again
// on every path.
Result<FileRef> uploadBatchEntry(const Context& context, PdsSession& session, std::FILE* err, const Config& config,
                                 const BatchEntry& entry, int number, const ProgressStyle& progress);

}  // namespace oxel
