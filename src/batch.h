#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "config.h"
#include "context.h"
#include "error.h"
#include "fileref.h"
#include "json.h"

namespace oxel {

class IdentityDirectory;
class PdsSession;

// One value of a batch manifest: the file to send and what to send with it.
struct batchEntry {
  std::string File;
  std::string MimeType;  // empty: detect it as a single upload would
  std::vector<std::string> Tags;
};

// Reads an entry by the record rules: keys in any letter case, unknown keys
// ignored, null as an entry without members.
Status decodeJson(const Json& value, batchEntry& out, std::string path = {});

// Logs in once, then uploads the file of every manifest entry in turn, as the
// entries arrive, and writes each record as one line to `out` as soon as it
// is made. Stops at the first entry that fails; records written before it
// stay written.
Status runUploadBatch(const Context& context, IdentityDirectory& directory, int manifestFd, std::FILE* out,
                      const Config& config, std::FILE* err);

// Opens the entry's file, mints a token for it on the batch's session and
// uploads it. The file is closed again on every path.
Result<fileRef> uploadBatchEntry(const Context& context, PdsSession& session, std::FILE* err, const Config& config,
                                 const batchEntry& entry);

}  // namespace oxel
