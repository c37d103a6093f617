#include "net/retry_after.h"

#include <gtest/gtest.h>

namespace oxel {
namespace {

using std::chrono::seconds;

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::time_t kThen = 784111777;

TEST(ParseRetryAfter, ReadsSecondsAndEachFormOfHttpDate) {
  struct Case {
    const char* value;
    std::time_t now;
    std::optional<seconds> wait;
  };
  const Case cases[] = {
      {.value = "2", .now = kThen, .wait = seconds(2)},
      {.value = " 120 ", .now = kThen, .wait = seconds(120)},
      {.value = "0", .now = kThen, .wait = seconds(0)},
      {.value = "Sun, 06 Nov 1994 08:49:37 GMT", .now = kThen - 10, .wait = seconds(10)},
      {.value = "Sunday, 06-Nov-94 08:49:37 GMT", .now = kThen - 10, .wait = seconds(10)},
      {.value = "Sun Nov  6 08:49:37 1994", .now = kThen - 10, .wait = seconds(10)},
      {.value = "Sun, 06 Nov 1994 08:49:37 GMT", .now = kThen + 10, .wait = seconds(0)},  // already past
      {.value = "99999999999999999999999", .now = kThen, .wait = seconds(std::int64_t{1} << 40)},
      {.value = "", .now = kThen, .wait = std::nullopt},
      {.value = "-1", .now = kThen, .wait = std::nullopt},
      {.value = "1.5", .now = kThen, .wait = std::nullopt},
      {.value = "soon", .now = kThen, .wait = std::nullopt},
      {.value = "Sun, 06 Nov 1994 GMT", .now = kThen, .wait = std::nullopt},
      {.value = "Sun, 32 Nov 1994 08:49:37 GMT", .now = kThen, .wait = std::nullopt},
      {.value = "Sun, 06 Nov 1994 25:49:37 GMT", .now = kThen, .wait = std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseRetryAfter(c.value, c.now), c.wait) << c.value;
}

TEST(RequestedWait, TakesRetryAfterElseTheRateLimitResetOfA429) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<seconds> wait;
  };
  const std::string reset = std::to_string(kThen + 30);
  const Case cases[] = {
      {.name = "Retry-After on a 503", .status = 503, .headers = {{"Retry-After", "5"}}, .wait = seconds(5)},
      {.name = "Retry-After before the reset",
       .status = 429,
       .headers = {{"retry-after", "5"}, {"RateLimit-Reset", reset}},
       .wait = seconds(5)},
      {.name = "the reset of a 429", .status = 429, .headers = {{"ratelimit-reset", reset}}, .wait = seconds(30)},
      {.name = "the reset of a 503 is no request to wait",
       .status = 503,
       .headers = {{"ratelimit-reset", reset}},
       .wait = std::nullopt},
      {.name = "an unreadable Retry-After falls back to the reset",
       .status = 429,
       .headers = {{"Retry-After", "x"}, {"ratelimit-reset", reset}},
       .wait = seconds(30)},
      {.name = "a reset that is no number",
       .status = 429,
       .headers = {{"ratelimit-reset", "tomorrow"}},
       .wait = std::nullopt},
      {.name = "nothing", .status = 503, .headers = {}, .wait = std::nullopt},
  };
  for (const Case& c : cases) {
    HttpHeaders headers;
    for (const auto& [name, value] : c.headers) headers.add(name, value);
    EXPECT_EQ(requestedWait(c.status, headers, kThen), c.wait) << c.name;
  }
}

}  // namespace
}  // namespace oxel
