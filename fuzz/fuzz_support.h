#pragma once

// Helpers shared by the fuzz programs. A fuzz program checks the promises a
// function makes beside not crashing; a broken promise aborts, so that
// libFuzzer keeps the input as a crash like any other.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "base/io.h"

namespace oxel::fuzz {

inline void require(bool holds, const char* promise) {
  if (holds) return;
  std::fprintf(stderr, "broken promise: %s\n", promise);
  std::abort();
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Inputs with several fields hold one per line, so that seeds stay readable.
inline std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  for (;;) {
    std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

// The first line, and everything after its newline.
inline std::pair<std::string_view, std::string_view> splitFirstLine(std::string_view text) {
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return {text, {}};
  return {text.substr(0, end), text.substr(end + 1)};
}

// An in-memory stream for code that writes to a FILE*.
class MemoryStream {
 public:
  MemoryStream() : file_(open_memstream(&buffer_, &size_)) { require(file_ != nullptr, "open_memstream works"); }
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  ~MemoryStream() {
    std::fclose(file_);
    std::free(buffer_);
  }

  std::FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    return {buffer_, size_};
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// A file in memory holding `bytes`, for code that reads descriptors or paths.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view bytes) : fd_(memfd_create("fuzz", MFD_CLOEXEC)) {
    require(fd_.valid(), "memfd_create works");
    require(write(fd_.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
            "memfd takes the input");
    require(lseek(fd_.get(), 0, SEEK_SET) == 0, "memfd rewinds");
  }

  int fd() const { return fd_.get(); }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }

 private:
  UniqueFd fd_;
};

}  // namespace oxel::fuzz
