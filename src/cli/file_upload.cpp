#include "cli/file_upload.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "instance/instance.h"
#include "instance/instance_client.h"
#include "instance/mime.h"
#include "net/xrpc.h"

namespace oxel {
namespace {

XrpcRequest uploadRequest(int fd, std::string_view name, const UploadSettings& settings) {
  XrpcRequest request;
  request.method = "POST";
  request.nsid = std::string(kUploadFile);
  request.body = RequestBody::fromFd(fd);
  request.reopenBody = reopenFromStart(fd);
  request.headers["Content-Type"] = {detectMimeType(fd, name, settings.mimeType)};
  if (!settings.tags.empty()) request.params["tag"] = settings.tags;
  return request;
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

Result<FileRef> uploadOne(const Context& context, std::string_view token, int fd, std::string_view name,
                          const UploadSettings& settings) {
  auto size = bodySize(fd);
  if (!size) return fail(wrap(fmt::format("measuring {}", name), size.error()));
  XrpcRequest request = uploadRequest(fd, name, settings);
  XrpcClient client = newUploadClient(settings.config.server, std::string(token), *size);
  auto response = sendWithProgress(context, client, std::move(request), name, *size, settings);
  if (!response) return fail(response.error());
  UploadResponse answer;
  if (Status decoded = decodeUploadResponse(*response, answer); !decoded) return fail(decoded.error());
  return fileRefFromUpload(answer, settings.config.publicBase(), settings.err);
}

Result<UniqueFd> openUploadFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(fmt::format("open {}: {}", path, errnoText(errno)));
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
