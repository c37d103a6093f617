#include "cli/file_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <fmt/format.h>

#include <optional>

#include "cli/instance_call.h"
#include "instance/instance.h"
#include "instance/instance_client.h"
#include "instance/mime.h"
#include "instance/stored_content.h"
#include "net/xrpc.h"

namespace oxel {
namespace {

XrpcRequest uploadRequest(int fd, std::int64_t size, std::string_view name, const UploadSettings& settings) {
  XrpcRequest request;
  request.method = "POST";
  request.nsid = std::string(kUploadFile);
  request.body = RequestBody::fromFd(fd);
  request.reopenBody = reopenFromStart(fd);
  request.contentLength = size;
  request.headers["Content-Type"] = {detectMimeType(fd, name, settings.mimeType)};
  if (!settings.tags.empty()) request.params["tag"] = settings.tags;
  return request;
}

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
  struct stat info{};
  if (fstat(fd, &info) != 0) return fail(fmt::format("stat {}: {}", name, errnoText(errno)));
  if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) return {};
  return fail(fmt::format("{} is {}, not a regular file: only a file whose size is known before the upload can be sent",
                          name, fileKind(info.st_mode)));
}

// The progress line lives exactly as long as the send, so it is gone before
// the warning or the error line that may follow.
Result<HttpResponse> sendWithProgress(const Context& context, const XrpcClient& client, XrpcRequest request,
                                      std::string_view name, std::int64_t size, const UploadSettings& settings) {
  ProgressDisplay progress(settings.err, settings.progress, std::string(name), settings.entry, size);
  request.onBodySent = [&progress, &settings](std::int64_t sent) {
    progress.update(sent);
    if (settings.onBodySent) settings.onBodySent(sent);
  };
  return client.raw(context, request);
}

}  // namespace

Result<FileRef> uploadWithRetries(const Context& context, PdsSession& session, int fd, std::string_view name,
                                  const UploadSettings& settings, std::string warningPrefix) {
  std::optional<FileRef> record;
  const InstanceCall call{kUploadFile, RetryScope::Repeatable, std::move(warningPrefix)};
  Status done = callInstance(context, session, settings.config, settings.err, call, [&](const std::string& token) {
    auto uploaded = uploadOne(context, token, fd, name, settings);
    if (!uploaded) return Status(fail(uploaded.error()));
    record = std::move(*uploaded);
    return Status();
  });
  if (!done) return fail(done.error());
  return std::move(*record);
}

Result<FileRef> uploadOne(const Context& context, std::string_view token, int fd, std::string_view name,
                          const UploadSettings& settings) {
  auto size = bodySize(fd);
  if (!size) return fail(wrap(fmt::format("measuring {}", name), size.error()));
  XrpcRequest request = uploadRequest(fd, *size, name, settings);
  SentContent sent;
  request.bodyWatcher = &sent;
  XrpcClient client = instanceClient(settings.config, std::string(token));
  auto response = sendWithProgress(context, client, std::move(request), name, *size, settings);
  if (!response && hasCode(response.error(), ErrorCode::BodyEndedEarly)) {
    return fail(wrap(fmt::format("{} changed size during the upload", name), response.error()));
  }
  if (!response) return fail(response.error());
  UploadResponse answer;
  if (Status decoded = decodeUploadResponse(*response, answer); !decoded) return fail(decoded.error());
  if (Status stored = checkStoredContent(answer.blob, sent.finish()); !stored) return fail(stored.error());
  return fileRefFromUpload(answer, settings.config.publicBase(), settings.err);
}

Result<UniqueFd> openUploadFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(fmt::format("open {}: {}", path, errnoText(errno)));
  if (Status sized = checkSizedFile(fd.get(), path); !sized) return fail(sized.error());
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return fail(fmt::format("open {}: {}", path, errnoText(errno)));
  }
  return fd;
}

Result<std::int64_t> bodySize(int fd) {
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return fail(fmt::format("seek: {}", errnoText(errno)));
  if (lseek(fd, 0, SEEK_SET) < 0) return fail(fmt::format("seek: {}", errnoText(errno)));
  return static_cast<std::int64_t>(end);
}

}  // namespace oxel
