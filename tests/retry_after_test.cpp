#include "net/retry_after.h"

#include <gtest/gtest.h>

namespace oxel {
namespace {

using std::chrono::seconds;

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::time_t kThen = 784111777;
// Sun, 04 Jan 2026 10:00:00 GMT: rate-limit resets are Unix times of this era.
constexpr std::time_t kNow = 1767520800;

HttpHeaders headersOf(const std::vector<std::pair<std::string, std::string>>& fields) {
  HttpHeaders headers;
  for (const auto& [name, value] : fields) headers.add(name, value);
  return headers;
}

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
  const std::string reset = std::to_string(kNow + 30);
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
      {.name = "a reset too small for a Unix time counts seconds",
       .status = 429,
       .headers = {{"ratelimit-reset", "45"}},
       .wait = seconds(45)},
      {.name = "nothing", .status = 503, .headers = {}, .wait = std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(requestedWait(c.status, headersOf(c.headers), kNow), c.wait) << c.name;
}

TEST(ReadRateLimit, ReadsThePdsHeadersAndDistrustsTheirValues) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<RateLimit> rate;
  };
  const std::string inFiveMinutes = std::to_string(kNow + 300);
  auto pds = [&](std::string limit, std::string remaining, std::string reset, std::string policy) {
    return std::vector<std::pair<std::string, std::string>>{{"RateLimit-Limit", std::move(limit)},
                                                            {"RateLimit-Remaining", std::move(remaining)},
                                                            {"RateLimit-Reset", std::move(reset)},
                                                            {"RateLimit-Policy", std::move(policy)}};
  };
  const Case cases[] = {
      {.name = "the global budget",
       .headers = pds("3000", "2988", inFiveMinutes, "3000;w=300"),
       .rate = RateLimit{.limit = 3000, .remaining = 2988, .resetIn = seconds(300), .window = seconds(300)}},
      {.name = "a refused login: nothing left",
       .headers = pds("30", "0", std::to_string(kNow + 285), "30;w=300"),
       .rate = RateLimit{.limit = 30, .remaining = 0, .resetIn = seconds(285), .window = seconds(300)}},
      {.name = "names in any letter case, values with blanks around",
       .headers = {{"ratelimit-limit", " 50 "}, {"RATELIMIT-REMAINING", "7"}, {"ratelimit-reset", inFiveMinutes}},
       .rate = RateLimit{.limit = 50, .remaining = 7, .resetIn = seconds(300)}},
      {.name = "a reset in the past: the window is open",
       .headers = pds("3000", "0", std::to_string(kNow - 5), "3000;w=300"),
       .rate = RateLimit{.limit = 3000, .remaining = 0, .resetIn = seconds(0), .window = seconds(300)}},
      {.name = "a reset too small for a Unix time counts seconds",
       .headers = pds("10", "3", "45", "10;w=60"),
       .rate = RateLimit{.limit = 10, .remaining = 3, .resetIn = seconds(45), .window = seconds(60)}},
      {.name = "a reset far ahead is capped, not overflowed",
       .headers = pds("10", "3", "999999999999999", "10;w=60"),
       .rate =
           RateLimit{.limit = 10, .remaining = 3, .resetIn = seconds(std::int64_t{1} << 40), .window = seconds(60)}},
      {.name = "more remaining than the limit counts as the limit",
       .headers = pds("10", "5000", inFiveMinutes, "10;w=60"),
       .rate = RateLimit{.limit = 10, .remaining = 10, .resetIn = seconds(300), .window = seconds(60)}},
      {.name = "of several policies, the one of the limit",
       .headers = pds("3000", "1", inFiveMinutes, "10;w=1, 3000; w=300"),
       .rate = RateLimit{.limit = 3000, .remaining = 1, .resetIn = seconds(300), .window = seconds(300)}},
      {.name = "no policy of the limit: the first that reads",
       .headers = pds("3000", "1", inFiveMinutes, "junk, 10;q=1;w=60, 20;w=5"),
       .rate = RateLimit{.limit = 3000, .remaining = 1, .resetIn = seconds(300), .window = seconds(60)}},
      {.name = "an unreadable policy leaves the window unknown",
       .headers = pds("3000", "1", inFiveMinutes, "3000;w=-300"),
       .rate = RateLimit{.limit = 3000, .remaining = 1, .resetIn = seconds(300)}},
      {.name = "a window of zero is none",
       .headers = pds("3000", "1", inFiveMinutes, "3000;w=0"),
       .rate = RateLimit{.limit = 3000, .remaining = 1, .resetIn = seconds(300)}},
      {.name = "a negative remainder", .headers = pds("3000", "-1", inFiveMinutes, "3000;w=300"), .rate = {}},
      {.name = "a negative limit", .headers = pds("-3000", "1", inFiveMinutes, "3000;w=300"), .rate = {}},
      {.name = "a limit too long to read", .headers = pds(std::string(40, '9'), "1", inFiveMinutes, ""), .rate = {}},
      {.name = "a fraction", .headers = pds("3000", "1.5", inFiveMinutes, "3000;w=300"), .rate = {}},
      {.name = "a reset as a date", .headers = pds("3000", "1", "Sun, 04 Jan 2026 10:05:00 GMT", ""), .rate = {}},
      {.name = "garbage", .headers = pds("lots", "some", "soon", "3000;w=300"), .rate = {}},
      {.name = "no reset", .headers = {{"RateLimit-Limit", "3000"}, {"RateLimit-Remaining", "1"}}, .rate = {}},
      {.name = "no headers at all", .headers = {}, .rate = {}},
  };
  for (const Case& c : cases) EXPECT_EQ(readRateLimit(headersOf(c.headers), kNow), c.rate) << c.name;
}

}  // namespace
}  // namespace oxel
