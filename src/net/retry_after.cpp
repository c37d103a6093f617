#include "net/retry_after.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ascii.h"

namespace oxel {
namespace {

// Values beyond this are all "far too long" to a caller; the bound keeps the
// arithmetic below from overflowing.
constexpr std::int64_t kLongestWait = std::int64_t{1} << 40;

std::optional<std::int64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ' || text[i] == ',' || text[i] == '-') {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::optional<int> monthIndex(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (equalsIgnoringAsciiCase(name, kMonths[i])) return static_cast<int>(i);
  }
  return std::nullopt;
}

bool readClock(std::string_view text, std::tm& into) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return false;
  auto h = decimal(text.substr(0, 2)), m = decimal(text.substr(3, 2)), s = decimal(text.substr(6, 2));
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 60) return false;
  into.tm_hour = static_cast<int>(*h);
  into.tm_min = static_cast<int>(*m);
  into.tm_sec = static_cast<int>(*s);
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT" and
// "Sun Nov  6 08:49:37 1994" hold the same parts in different orders: a
// day of the month, a month name, a year and a clock time, which are told
// apart by their shapes. The weekday and the zone are not needed.
std::optional<std::time_t> parseHttpDate(std::string_view text) {
  std::tm parts{};
  bool day = false, month = false, year = false, clock = false;
  for (std::string_view token : tokens(text)) {
    if (!clock && token.find(':') != std::string_view::npos) {
      clock = readClock(token, parts);
      if (!clock) return std::nullopt;
    } else if (std::optional<int> index = monthIndex(token); index && !month) {
      parts.tm_mon = *index;
      month = true;
    } else if (std::optional<std::int64_t> number = decimal(token)) {
      if (!day && token.size() <= 2 && *number >= 1 && *number <= 31) {
        parts.tm_mday = static_cast<int>(*number);
        day = true;
      } else if (!year && (token.size() == 2 || token.size() == 4)) {
        // Two-digit years of the old form: 70 to 99 are the 1900s.
        std::int64_t full = token.size() == 4 ? *number : (*number >= 70 ? 1900 + *number : 2000 + *number);
        parts.tm_year = static_cast<int>(full - 1900);
        year = true;
      } else {
        return std::nullopt;
      }
    }
  }
  if (!day || !month || !year || !clock) return std::nullopt;
  std::time_t when = timegm(&parts);
  if (when == static_cast<std::time_t>(-1)) return std::nullopt;
  return when;
}

std::chrono::seconds untilThen(std::int64_t then, std::time_t now) {
  std::int64_t wait = then - static_cast<std::int64_t>(now);
  return std::chrono::seconds(std::clamp<std::int64_t>(wait, 0, kLongestWait));
}

// Unix times before this (2001-09-09) are no reset a server means: such a
// value is a count of seconds.
constexpr std::int64_t kEarliestResetTime = 1'000'000'000;

std::optional<std::int64_t> decimalHeader(const HttpHeaders& headers, std::string_view name) {
  std::optional<std::string> value = headers.get(name);
  return value ? decimal(trimBlanks(*value)) : std::nullopt;
}

std::optional<std::chrono::seconds> resetWait(const HttpHeaders& headers, std::time_t now) {
  std::optional<std::int64_t> reset = decimalHeader(headers, "RateLimit-Reset");
  if (!reset) return std::nullopt;
  if (*reset < kEarliestResetTime) return std::chrono::seconds(*reset);
  return untilThen(*reset, now);
}

// The window ("w=300") of the policy whose quota is the limit, else of the
// first policy: "3000;w=300", or a list "10;w=1, 3000;w=300".
std::optional<std::chrono::seconds> policyWindow(std::string_view policies, std::int64_t limit) {
  std::optional<std::chrono::seconds> first;
  for (std::size_t start = 0; start <= policies.size();) {
    std::size_t end = std::min(policies.find(',', start), policies.size());
    std::string_view policy = policies.substr(start, end - start);
    start = end + 1;
    std::size_t semicolon = policy.find(';');
    std::optional<std::int64_t> quota = decimal(trimBlanks(policy.substr(0, semicolon)));
    std::optional<std::int64_t> window;
    for (std::size_t at = semicolon; at != std::string_view::npos && !window;) {
      std::size_t next = policy.find(';', at + 1);
      std::string_view parameter = trimBlanks(policy.substr(at + 1, next - at - 1));
      if (parameter.starts_with("w=")) window = decimal(parameter.substr(2));
      at = next;
    }
    if (!quota || !window || *window == 0) continue;
    std::chrono::seconds seconds(std::min(*window, kLongestWait));
    if (*quota == limit) return seconds;
    if (!first) first = seconds;
  }
  return first;
}

}  // namespace

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, std::time_t now) {
  value = trimBlanks(value);
  if (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos) {
    std::optional<std::int64_t> seconds = decimal(value);
    // A number too long to read is a wait far too long to make.
    return std::chrono::seconds(seconds ? std::min(*seconds, kLongestWait) : kLongestWait);
  }
  std::optional<std::time_t> date = parseHttpDate(value);
  if (!date) return std::nullopt;
  return untilThen(static_cast<std::int64_t>(*date), now);
}

std::optional<std::chrono::seconds> requestedWait(int status, const HttpHeaders& headers, std::time_t now) {
  if (std::optional<std::string> value = headers.get("Retry-After")) {
    if (std::optional<std::chrono::seconds> wait = parseRetryAfter(*value, now)) return wait;
  }
  if (status != 429) return std::nullopt;
  return resetWait(headers, now);
}

std::optional<RateLimit> readRateLimit(const HttpHeaders& headers, std::time_t now) {
  std::optional<std::int64_t> limit = decimalHeader(headers, "RateLimit-Limit");
  std::optional<std::int64_t> remaining = decimalHeader(headers, "RateLimit-Remaining");
  std::optional<std::chrono::seconds> reset = resetWait(headers, now);
  if (!limit || !remaining || !reset) return std::nullopt;
  RateLimit rate{.limit = *limit, .remaining = std::min(*remaining, *limit), .resetIn = *reset};
  if (std::optional<std::string> policy = headers.get("RateLimit-Policy")) rate.window = policyWindow(*policy, *limit);
  return rate;
}

}  // namespace oxel
