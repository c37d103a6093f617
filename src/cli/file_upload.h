#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/reporter.h"
#include "cli/runner.h"
#include "instance/fileref.h"
#include "net/http.h"
#include "term/progress.h"

namespace oxel {

class InstanceCaller;

// What one upload needs beside the file: the Content-Type override (empty:
// detect it), the tags in order, the file's own progress line (a single
// upload's; a batch shows one line for all its entries and watches each
// body through `onBodySent`) and the entry's number for that line (0 for a
// single upload).
struct UploadSettings {
  std::string mimeType;
  std::vector<std::string> tags;
  ProgressStyle progress{};
  std::FILE* progressTo = nullptr;
  int entry = 0;
  BodyProgress onBodySent{};
};

// Where an entry's events go, and the clock its transfer is timed by.
struct EntryEvents {
  Reporter& reporter;
  const Clock& clock;
  int number;
};

// Tells how far a body has got once every kTransferLogInterval while it
// goes out, so that a log shows a long transfer moving; a body sent within
// the interval is never told of.
class TransferLog {
 public:
  TransferLog(const EntryEvents& events, std::string_view name, std::int64_t total);
  // The bytes sent so far, told as often as the transfer likes.
  void sent(std::int64_t bytes);

 private:
  const EntryEvents& events_;
  std::string_view name_;
  std::int64_t total_;
  Clock::TimePoint start_;
  Clock::TimePoint next_;
};

// Streams the open file `fd`, known as `name`, to the instance with a token
// for it, and both again after a passing failure while the settings'
// retries last; every try sends the file from its first byte. The first
// try takes the token the job was given. `warningPrefix` begins the retry
// warnings.
Result<FileRef> uploadWithRetries(InstanceCaller& caller, const JobRun& run, int fd, std::string_view name,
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
