/*
 * Opens the files to upload, measures them and sends them with retries, telling how far each body
 * has got. The descriptor that openUploadFile yields is passed to uploadWithRetries, which uses it
 * for all its tries; each try runs uploadOne, which measures and rewinds the file, builds the
 * request and hands it to sendWithProgress. The tries share one descriptor and its read position,
 * so a descriptor can serve one upload at a time.
 */
#include "cli/file_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <fmt/format.h>

#include <optional>

#include "cli/instance_caller.h"
#include "instance/instance.h"
#include "instance/mime.h"

namespace oxel {
namespace {

constexpr std::string_view kNoIpfsRoot =
    "instance hasn't resolved an ipfsRoot for this upload yet (async indexing); using the blob cid \u2014 re-check "
    "with getFile before pinning this reference elsewhere";

std::string_view fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

// Only a file whose size is known before it is read can be sent with its
// length declared up front.
Status checkSizedFile(int fd, std::string_view name) {
  // Asks the descriptor, not the path, so the answer is about the very file that will be read,
  // even if the path is replaced meanwhile.
  struct stat info{};
  if (fstat(fd, &info) != 0) return fail(fmt::format("stat {}: {}", name, errnoText(errno)));
  if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) return {};
  return fail(fmt::format("{} is {}, not a regular file: only a file whose size is known before the upload can be sent",
                          name, fileKind(info.st_mode)));
}

// The progress line lives exactly as long as the send, so it is gone before
// the warning or the error line that may follow.
Result<UploadResponse> sendWithProgress(const InstanceClient& instance, const Context& context, std::string_view token,
                                        MeasuredFile file, std::string_view name, const UploadSettings& settings,
                                        const EntryEvents& events) {
  // Display and log are made anew for each try, so progress and elapsed time restart with the
  // body. The callback below refers to both and must not be called once this function has
  // returned.
  ProgressDisplay progress(settings.progressTo, settings.progress, std::string(name), settings.entry, file.size);
  TransferLog log(events, name, file.size);
  file.onBodySent = [&progress, &log, &settings](std::int64_t sent) {
    progress.update(sent);
    log.sent(sent);
    if (settings.onBodySent) settings.onBodySent(sent);
  };
  return instance.upload(context, token, file);
}

// Streams the open file to the instance with an upload token and builds the
// record from the answer. The file stays open; its read position is
// undefined afterwards.
Result<FileRef> uploadOne(const InstanceClient& instance, const Context& context, const EntryEvents& events,
                          std::string_view publicBase, std::string_view token, int fd, std::string_view name,
                          const UploadSettings& settings) {
  // Has to come first in each try: it rewinds a file that an earlier try may have left half read,
  // and its result becomes the declared length.
  auto size = bodySize(fd);
  if (!size) return fail(wrap(fmt::format("measuring {}", name), size.error()));
  MeasuredFile file{
      .fd = fd, .size = *size, .mimeType = detectMimeType(fd, name, settings.mimeType), .tags = settings.tags};
  auto answer = sendWithProgress(instance, context, token, std::move(file), name, settings, events);
  // A file cut from 100 to 60 bytes after the measuring runs out before its declared length; the
  // message then names the file as the cause. Other errors pass on as they are.
  if (!answer && hasKind(answer.error(), kBodyEndedEarly)) {
    return fail(wrap(fmt::format("{} changed size during the upload", name), answer.error()));
  }
  if (!answer) return fail(answer.error());
  // Said before the record is written anywhere.
  if (!answer->ipfsRoot) events.reporter.warning(kNoIpfsRoot);
  return fileRefFromUpload(*answer, publicBase);
}

}  // namespace

// `start_` must stay declared before `next_`, which is computed from it, since members are
// initialised in declaration order. `events` and the text behind `name` are not copied and must
// outlive the log.
TransferLog::TransferLog(const EntryEvents& events, std::string_view name, std::int64_t total)
    : events_(events), name_(name), total_(total), start_(events.clock.now()), next_(start_ + kTransferLogInterval) {}

void TransferLog::sent(std::int64_t bytes) {
  const Clock::TimePoint now = events_.clock.now();
  if (now < next_) return;
  // Counted from now rather than from the missed mark, so a stalled transfer is not followed by a
  // burst of lines. With an interval of 30 s, calls at 29, 31, 50 and 62 s report at 31 and 62.
  next_ = now + kTransferLogInterval;
  events_.reporter.transferring({.number = events_.number,
                                 .item = std::string(name_),
                                 .sent = bytes,
                                 .total = total_,
                                 .elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_)});
}

Result<FileRef> uploadWithRetries(InstanceCaller& caller, const JobRun& run, int fd, std::string_view name,
                                  const UploadSettings& settings, std::string warningPrefix) {
  // Kept in a local because uploadOne receives a mere view of it, on every try.
  const std::string publicBase = caller.config().publicBase();
  const EntryEvents events{run.reporter, caller.clock(), run.number};
  return caller.call<FileRef>(run.context, {kUploadFile, RetryScope::Repeatable, std::move(warningPrefix)},
                              run.reporter, run.firstToken,
                              [&](const InstanceClient& instance, const std::string& token) {
                                return uploadOne(instance, run.context, events, publicBase, token, fd, name, settings);
                              });
}

Result<UniqueFd> openUploadFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(errnoError(fmt::format("open {}", path), errno));
  if (Status sized = checkSizedFile(fd.get(), path); !sized) return fail(sized.error());
  // Non-blocking mode served the open alone; it is taken off so that later reads wait for data,
  // and the other status flags are kept.
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return fail(fmt::format("open {}: {}", path, errnoText(errno)));
  }
  return fd;
}

Result<std::int64_t> bodySize(int fd) {
  // Seeking also measures a block device, for which fstat reports no useful size. A 10-byte file
  // gives 10 and is left at offset 0.
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return fail(fmt::format("seek: {}", errnoText(errno)));
  if (lseek(fd, 0, SEEK_SET) < 0) return fail(fmt::format("seek: {}", errnoText(errno)));
  return static_cast<std::int64_t>(end);
}

}  // namespace oxel
