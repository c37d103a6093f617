#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace oxel {

// An owned file descriptor, closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

// A readable input named on the command line. Standard input is borrowed and
// never closed; a named file is owned and closed with the object.
class Input {
 public:
  static Input borrowed(int fd) { return Input(fd, false); }
  static Input owned(UniqueFd fd) { return Input(fd.release(), true); }
  Input(Input&& other) noexcept : fd_(other.fd_), owned_(other.owned_) { other.owned_ = false; }
  Input& operator=(Input&&) = delete;
  Input(const Input&) = delete;
  ~Input();

  int fd() const { return fd_; }

 private:
  Input(int fd, bool owned) : fd_(fd), owned_(owned) {}
  int fd_;
  bool owned_;
};

// Opens a file for reading. The error names the path and the reason, like
// "open photo.jpg: no such file or directory". Opening never waits: a FIFO
// without a writer opens at once, and the wait for one happens in readSome,
// where a signal can end it.
Result<UniqueFd> openForReading(const std::string& path);

// The longest JSON value read from an input (a reference to pin, an entry
// of a batch manifest): far beyond any real one, and a bound on the memory
// that an endless input such as /dev/zero can take.
inline constexpr std::size_t kMaxInputValue = 1u << 20;

// Reads what `fd` has to give, up to `size` bytes, waiting for it as long as
// it takes unless the context is cancelled first (canceledError() then). 0
// means the input ended. The descriptor may be blocking or not: the read
// starts only once poll says it will not wait.
Result<std::size_t> readSome(const Context& context, int fd, char* data, std::size_t size);

// "-" is the given standard input (never closed); anything else a file.
Result<Input> openInput(std::string_view arg, int stdinFd);

// Writes all of `text` and flushes; the error names the reason. A stream
// on a descriptor is written to directly, a piece at a time once poll says
// that the piece will not wait, so that a wait for a reader that has
// stopped reading ends when the context is cancelled (canceledError()). What
// can go without waiting still goes after that: the records and the error
// that end a cancelled command. Without a context the write waits as long
// as it takes. A regular file takes the text in one write, and a write that
// the disk or a size limit stops partway is taken back: a file of records
// holds each whole or not at all.
Status writeAll(const Context& context, std::FILE* out, std::string_view text);
Status writeAll(std::FILE* out, std::string_view text);

// Whether `fd` is a terminal (TCGETS answers).
bool isTerminal(int fd);

// Whether the process's own descriptor 0 is a terminal.
bool isRealTerminal();

}  // namespace oxel
