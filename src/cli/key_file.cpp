#include "cli/key_file.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/io.h"
#include "base/quote.h"
#include "base/secret.h"
#include "cli/secret_file.h"

namespace oxel {
namespace {

// A settings file is a few short lines; the bound keeps a mistaken path such
// as /dev/zero or a disk image from being read without end.
constexpr std::size_t kMaxSize = std::size_t{64} * 1024;

constexpr std::string_view kKeyName = "OXEL_IDENTITY_KEY";
constexpr std::string_view kOwnerName = "OXEL_OWNER_DID";

std::string fileName(const std::string& path) {
  return fmt::format("--key-file {}", quote(path));
}

std::unexpected<Error> fileError(const std::string& path, std::string_view what) {
  return fail(fmt::format("{}: {}", fileName(path), what));
}

// Reads the whole file into `buffer`, one byte beyond the limit at most, so
// that a larger file shows as one. Returns the bytes read.
Result<std::size_t> readWhole(const Context& context, int fd, SecretText& buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    Result<std::size_t> n = readSome(context, fd, buffer.data() + filled, buffer.size() - filled);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

std::string_view unquoted(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// The two settings init reads back, as views into the file's text.
struct Settings {
  std::optional<std::string_view> key;
  std::optional<std::string_view> owner;
};

// Takes one line into `settings`; a setting named twice is an error, since
// which of the two was meant cannot be told.
Status takeLine(std::string_view line, Settings& settings) {
  line = trimSpace(line);
  if (line.empty() || line.starts_with('#')) return {};
  if (line.starts_with("export ")) line = trimSpace(line.substr(7));
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return {};
  const std::string_view name = trimSpace(line.substr(0, equals));
  std::optional<std::string_view>* slot = name == kKeyName     ? &settings.key
                                          : name == kOwnerName ? &settings.owner
                                                               : nullptr;
  if (slot == nullptr) return {};
  if (slot->has_value()) return fail(fmt::format("it sets {} twice", name));
  *slot = unquoted(trimSpace(line.substr(equals + 1)));
  return {};
}

Result<Settings> parseSettings(std::string_view text) {
  Settings settings;
  for (std::size_t end = text.find('\n'); !text.empty(); end = text.find('\n')) {
    if (Status taken = takeLine(text.substr(0, end), settings); !taken) return fail(taken.error());
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return settings;
}

}  // namespace

Result<KeyFile> readKeyFile(const Context& context, const std::string& path, Reporter& reporter) {
  // Not waiting here for a FIFO's writer: readWhole waits where a signal can end it.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fileError(path, fmt::format("open: {}", errnoText(errno)));
  SecretText buffer(kMaxSize + 1);
  Result<std::size_t> filled = readWhole(context, fd.get(), buffer);
  if (!filled) return fail(wrap(fileName(path), filled.error()));
  if (*filled > kMaxSize) {
    return fileError(path, fmt::format("it is larger than {} KiB: no settings file", kMaxSize / 1024));
  }
  Result<Settings> settings = parseSettings(buffer.view().substr(0, *filled));
  if (!settings) return fail(wrap(fileName(path), settings.error()));
  const std::optional<std::string_view> keyText = settings->key;
  if (!keyText) return fileError(path, fmt::format("it has no {} line", kKeyName));
  Result<IdentityKey> key = IdentityKey::fromIdentityKeyText(*keyText);
  if (!key) {
    return fail(
        wrap(fmt::format("{}: its {} is not an Ed25519 libp2p private key", fileName(path), kKeyName), key.error()));
  }
  warnIfExposed(fd.get(), fileName(path), reporter);
  return KeyFile{std::move(*key), std::string(settings->owner.value_or(std::string_view()))};
}

}  // namespace oxel
