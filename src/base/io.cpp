#include "base/io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace oxel {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    // release() leaves other at -1, so just one of the two objects closes the descriptor.
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Input::~Input() {
  if (owned_) close(fd_);  // a failure to close a read-only file changes nothing
}

Result<UniqueFd> openForReading(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errnoError(fmt::format("open {}", path), errno));
  return UniqueFd(fd);
}

Result<std::size_t> readSome(const Context& context, int fd, char* data, std::size_t size) {
  for (;;) {
    if (context.cancelled()) return fail(canceledError());
    pollfd watched[] = {{fd, POLLIN, 0}, {context.waitFd(), POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("waiting for input: {}", errnoText(errno)));
    }
    // Tested before the input, so cancellation wins when both are ready.
    if (watched[1].revents != 0) return fail(canceledError());
    // Hang-up and error flags count as ready too, which lets read() report the end or the failure.
    if (watched[0].revents == 0) continue;
    const ssize_t n = read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    // Someone else sharing the descriptor may have taken what poll saw.
    if (errno != EINTR && errno != EAGAIN) return fail(fmt::format("read: {}", errnoText(errno)));
  }
}

Result<Input> openInput(std::string_view arg, int stdinFd) {
  if (arg == "-") return Input::borrowed(stdinFd);
  auto fd = openForReading(std::string(arg));
  if (!fd) return fail(fd.error());
  return Input::owned(std::move(*fd));
}

namespace {

Status writeFailed(int errnum) {
  return fail(fmt::format("write: {}", errnoText(errnum)));
}

// Whether `fd` takes more without waiting, or the context (if any) is
// cancelled before it does.
Result<bool> waitWritable(const Context* context, int fd) {
  for (;;) {
    pollfd watched[] = {{fd, POLLOUT, 0}, {context != nullptr ? context->waitFd() : -1, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("waiting to write: {}", errnoText(errno)));
    }
    if (watched[0].revents != 0) return true;  // an error or hang-up shows in the write
    if (watched[1].revents != 0) return false;
  }
}

// Where the next write to a regular file lands, for taking back a write
// that went only partway; nothing for anything else.
std::optional<off_t> writeStart(int fd) {
  struct stat info{};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_APPEND) != 0) return info.st_size;
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0) return std::nullopt;
  return at;
}

// A file takes a text in one write, whole or, where the disk or a size
// limit stops it partway, not at all: what went is taken back, so that a
// file of records never ends in half of one.
Status writeFile(int fd, off_t start, std::string_view text) {
  const std::string_view whole = text;
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      const int cause = errno;
      if (text.size() < whole.size()) {
        static_cast<void>(ftruncate(fd, start));  // as far as it goes: the write failed either way
        static_cast<void>(lseek(fd, start, SEEK_SET));
      }
      return writeFailed(cause);
    }
  }
  return {};
}

Status writeDescriptor(const Context* context, int fd, std::string_view text) {
  // A regular file never waits for a reader.
  if (std::optional<off_t> start = writeStart(fd)) return writeFile(fd, *start, text);
  while (!text.empty()) {
    Result<bool> writable = waitWritable(context, fd);
    if (!writable) return fail(writable.error());
    if (!*writable) return fail(canceledError());
    // A pipe that poll calls writable takes PIPE_BUF bytes at once.
    const ssize_t n = write(fd, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
    if (n >= 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno != EINTR && errno != EAGAIN) {
      return writeFailed(errno);
    }
  }
  return {};
}

Status writeStream(const Context* context, std::FILE* out, std::string_view text) {
  const int fd = fileno(out);
  // A stream in memory never waits; one on a descriptor may hold what was
  // written to it before, which goes first.
  const bool buffered = fd < 0;
  if ((buffered && std::fwrite(text.data(), 1, text.size(), out) != text.size()) || std::fflush(out) != 0) {
    int err = errno;
    std::clearerr(out);
    return writeFailed(err);
  }
  return buffered ? Status() : writeDescriptor(context, fd, text);
}

}  // namespace

Status writeAll(const Context& context, std::FILE* out, std::string_view text) {
  return writeStream(&context, out, text);
}

Status writeAll(std::FILE* out, std::string_view text) {
  return writeStream(nullptr, out, text);
}

bool isTerminal(int fd) {
  termios attributes{};
  return tcgetattr(fd, &attributes) == 0;
}

bool isRealTerminal() {
  return isTerminal(STDIN_FILENO);
}

}  // namespace oxel
