#include "cli/password_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "base/io.h"
#include "base/quote.h"
#include "base/secret.h"

namespace oxel {
namespace {

// Far beyond any app password; the bound keeps a mistaken path such as
// /dev/zero or a disk image from being read without end.
constexpr std::size_t kMaxLine = 4096;

std::unexpected<Error> fileError(const std::string& path, std::string_view what) {
  return fail(fmt::format("OXEL_APP_PASSWORD_FILE {}: {}", quote(path), what));
}

// Reads until a newline shows or the buffer is full; returns the bytes read.
Result<std::size_t> readUpToNewline(int fd, SecretText& buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size() && buffer.view().substr(0, filled).find('\n') == std::string_view::npos) {
    ssize_t n = read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("read: {}", errnoText(errno)));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

}  // namespace

Result<std::string> readPasswordFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fileError(path, fmt::format("open: {}", errnoText(errno)));
  SecretText buffer(kMaxLine);
  Result<std::size_t> filled = readUpToNewline(fd.get(), buffer);
  if (!filled) return fileError(path, filled.error().text());
  std::string_view content = buffer.view().substr(0, *filled);
  std::size_t end = content.find('\n');
  if (end == std::string_view::npos && *filled == kMaxLine) {
    return fileError(path, fmt::format("the first line is longer than {} bytes", kMaxLine));
  }
  std::string_view line = content.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return fileError(path, "the first line is empty");
  return std::string(line);
}

}  // namespace oxel
