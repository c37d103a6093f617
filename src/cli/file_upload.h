#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "cli/config.h"
#include "cli/instance_call.h"
#include "instance/fileref.h"
#include "net/http.h"
#include "term/progress.h"

namespace oxel {

class PdsSession;

// What one upload needs beside the file: the command it is part of, the completed settings, the
// Content-Type override (empty: detect it), the tags in order, where the
// warning about a missing IPFS root and the progress line go, and the batch
// entry's number for that line (0 for a single upload). A batch that shows
// one line for all its entries watches each body through `onBodySent`, and
// hands in the token minted ahead through `hooks`.
struct UploadSettings {
  const CommandEnv& env;
  const Config& config;
  std::string mimeType;
  std::vector<std::string> tags;
  std::FILE* err;
  ProgressStyle progress;
  int entry;
  BodyProgress onBodySent{};
  CallHooks hooks{};
};

// uploadOne with a token minted for it, and both again after a passing
// failure while the settings' retries last; every try sends the file from
// its first byte. `warningPrefix` begins the retry warnings.
Result<FileRef> uploadWithRetries(const Context& context, PdsSession& session, int fd, std::string_view name,
                                  const UploadSettings& settings, std::string warningPrefix);

// Opens a file to upload by its path, "-" included, and refuses anything
// but a regular file or a block device. A FIFO opens at once even without a
// writer, so that it is refused rather than hanging in the open, where no
// signal would end the wait.
Result<UniqueFd> openUploadFile(const std::string& path);

// The file's length, found by seeking to its end, and the file rewound to its
// start. Fails for anything that cannot seek, such as a pipe.
Result<std::int64_t> bodySize(int fd);

}  // namespace oxel
