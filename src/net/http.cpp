/*
 * Holds the parts of HTTP work that need no connection: header fields, request bodies, and the
 * masking of URLs and judging of addresses. Header names take one spelling on the way in and are
 * compared without regard to case afterwards. A body is drained step by step by read(), its place
 * kept in the object for bytes in memory and in the descriptor for a file; the re-openers give a
 * repeated send its start again. The URL functions mask secrets in text meant for messages and
 * logs, and the address functions judge numeric text without looking up a name.
 */
#include "net/http.h"

#include <arpa/inet.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/io.h"
#include "net/url.h"

namespace oxel {
namespace {

bool isTokenChar(char c) {
  if (isAsciiLetterOrDigit(c)) return true;
  return c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool isHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

std::string canonicalHeaderName(std::string_view name) {
  // An invalid name is kept as it came, so that checkHeader in the client still sees it and fails
  // the request.
  if (!isHeaderName(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? toUpperAscii(c) : toLowerAscii(c);
    upper = c == '-';
  }
  return out;
}

void HttpHeaders::add(std::string_view name, std::string value) {
  fields_.emplace_back(canonicalHeaderName(name), std::move(value));
}

// The new field goes to the end of the order, wherever the old ones stood.
void HttpHeaders::set(std::string_view name, std::string value) {
  remove(name);
  add(name, std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [name](const Field& f) { return equalsIgnoringAsciiCase(f.first, name); });
}

bool HttpHeaders::has(std::string_view name) const {
  return get(name).has_value();
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (equalsIgnoringAsciiCase(key, name)) return value;
  }
  return std::nullopt;
}

// Copies of the body share these bytes, but each has its own offset_.
RequestBody RequestBody::fromBytes(std::string bytes) {
  RequestBody body;
  body.bytes_ = std::make_shared<const std::string>(std::move(bytes));
  return body;
}

RequestBody RequestBody::fromFd(int fd) {
  RequestBody body;
  body.fd_ = fd;
  return body;
}

Result<std::size_t> RequestBody::read(char* into, std::size_t size) {
  if (bytes_ != nullptr) {
    // offset_ never passes the size, so the subtraction cannot wrap: 10 bytes read 4 at a time
    // give 4, 4, 2, then 0.
    std::size_t n = std::min(size, bytes_->size() - offset_);
    std::copy_n(bytes_->data() + offset_, n, into);
    offset_ += n;
    return n;
  }
  if (fd_ < 0) return 0;
  for (;;) {
    ssize_t n = ::read(fd_, into, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(fmt::format("read: {}", errnoText(errno)));
  }
}

// The captured copy keeps the offset of that moment, so take it before the first read.
BodyReopener reopenBytes(const RequestBody& body) {
  return [body]() -> Result<RequestBody> { return body; };
}

BodyReopener reopenFromStart(int fd) {
  return [fd]() -> Result<RequestBody> {
    // Bodies over one descriptor share its position, so this moves earlier ones too.
    [[maybe_unused]] off_t ignored = lseek(fd, 0, SEEK_SET);
    return RequestBody::fromFd(fd);
  };
}

std::string methodForMessages(std::string_view method) {
  std::string out = toLowerAscii(method);
  if (!out.empty()) out[0] = toUpperAscii(out[0]);
  return out;
}

std::string redactUrl(std::string_view url) {
  auto info = userInfoOf(url);
  if (!info) return std::string(url);
  std::size_t colon = url.find(':', info->first);
  if (colon >= info->second) return std::string(url);
  return fmt::format("{}xxxxx{}", url.substr(0, colon + 1), url.substr(info->second));
}

std::string withoutUserInfo(std::string_view url) {
  auto info = userInfoOf(url);
  if (!info) return std::string(url);
  return fmt::format("{}xxxxx{}", url.substr(0, info->first), url.substr(info->second));
}

namespace {

constexpr std::string_view kShownParameters[] = {"aud", "exp", "handle", "lxm", "tag"};

// "name=value" with the value masked unless the name is shown; a part
// without a name is masked whole.
std::string loggableParameter(std::string_view part) {
  if (part.empty()) return {};
  const std::size_t equals = part.find('=');
  if (equals == std::string_view::npos) return "xxxxx";
  const std::string_view name = part.substr(0, equals);
  // The match is exact: "tag" is shown, "Tag" is masked.
  if (std::ranges::find(kShownParameters, name) != std::end(kShownParameters)) return std::string(part);
  return fmt::format("{}=xxxxx", name);
}

AddressReach reachOfIpv4(const std::array<unsigned char, 4>& a) {
  if (a[0] == 127) return AddressReach::Loopback;
  // The mask keeps the high four bits, so 172.16 to 172.31 match and 172.32 does not.
  if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168)) {
    return AddressReach::PrivateNetwork;
  }
  return AddressReach::Elsewhere;
}

}  // namespace

std::string loggableUrl(std::string_view url) {
  // The fragment goes first, so that a '?' inside it is not taken for the start of a query.
  std::string bare = withoutUserInfo(url.substr(0, url.find('#')));
  const std::size_t question = bare.find('?');
  if (question == std::string::npos) return bare;
  std::string out = bare.substr(0, question + 1);
  std::string_view query = std::string_view(bare).substr(question + 1);
  // "tag=a&&key=b" becomes "tag=a&&key=xxxxx": empty parts keep their ampersands.
  for (;;) {
    const std::size_t amp = query.find('&');
    out += loggableParameter(query.substr(0, amp));
    if (amp == std::string_view::npos) return out;
    out += '&';
    query.remove_prefix(amp + 1);
  }
}

bool isIpAddress(std::string_view text) {
  const std::string address(text);
  std::array<unsigned char, 16> bytes{};
  return inet_pton(AF_INET, address.c_str(), bytes.data()) == 1 ||
         inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1;
}

AddressReach reachOf(std::string_view address) {
  const std::string text(address);
  std::array<unsigned char, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return reachOfIpv4(v4);
  std::array<unsigned char, 16> v6{};
  // Elsewhere is the strictest answer: plainHttpRefusal then refuses, also for the empty text
  // onConnected passes when it has no address.
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return AddressReach::Elsewhere;
  constexpr std::array<unsigned char, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (v6 == kLoopback6) return AddressReach::Loopback;
  const bool mapped = std::all_of(v6.begin(), v6.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                      v6[10] == 0xFF && v6[11] == 0xFF;
  if (mapped) return reachOfIpv4({v6[12], v6[13], v6[14], v6[15]});
  // Dropping the lowest bit lets both 0xFC and 0xFD match, the two halves of fc00::/7.
  if ((v6[0] & 0xFE) == 0xFC) return AddressReach::PrivateNetwork;
  return AddressReach::Elsewhere;
}

}  // namespace oxel
