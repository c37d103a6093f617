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
      {"2", kThen, seconds(2)},
      {" 120 ", kThen, seconds(120)},
      {"0", kThen, seconds(0)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", kThen - 10, seconds(10)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kThen - 10, seconds(10)},
      {"Sun Nov  6 08:49:37 1994", kThen - 10, seconds(10)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", kThen + 10, seconds(0)},  // already past
      {"99999999999999999999999", kThen, seconds(std::int64_t{1} << 40)},
      {"", kThen, std::nullopt},
      {"-1", kThen, std::nullopt},
      {"1.5", kThen, std::nullopt},
      {"soon", kThen, std::nullopt},
      {"Sun, 06 Nov 1994 GMT", kThen, std::nullopt},
      {"Sun, 32 Nov 1994 08:49:37 GMT", kThen, std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", kThen, std::nullopt},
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
      {"Retry-After on a 503", 503, {{"Retry-After", "5"}}, seconds(5)},
      {"Retry-After before the reset", 429, {{"retry-after", "5"}, {"RateLimit-Reset", reset}}, seconds(5)},
      {"the reset of a 429", 429, {{"ratelimit-reset", reset}}, seconds(30)},
      {"the reset of a 503 is no request to wait", 503, {{"ratelimit-reset", reset}}, std::nullopt},
      {"an unreadable Retry-After falls back to the reset",
       429,
       {{"Retry-After", "x"}, {"ratelimit-reset", reset}},
       seconds(30)},
      {"a reset that is no number", 429, {{"ratelimit-reset", "tomorrow"}}, std::nullopt},
      {"nothing", 503, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    HttpHeaders headers;
    for (const auto& [name, value] : c.headers) headers.add(name, value);
    EXPECT_EQ(requestedWait(c.status, headers, kThen), c.wait) << c.name;
  }
}

}  // namespace
}  // namespace oxel
