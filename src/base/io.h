#pragma once

#include <cstdio>
#include <string>
#include <string_view>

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
// "open photo.jpg: no such file or directory".
Result<UniqueFd> openForReading(const std::string& path);

// "-" is the given standard input (never closed); anything else a file.
Result<Input> openInput(std::string_view arg, int stdinFd);

// Writes all of `text` and flushes; the error names the reason.
Status writeAll(std::FILE* out, std::string_view text);

// Whether the process's own descriptor 0 is a terminal (TCGETS answers).
bool isRealTerminal();

// strerror(errnum) with a lower-case first letter, to read well after a colon.
std::string errnoText(int errnum);

}  // namespace oxel
