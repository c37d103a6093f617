/*
 * Runs parseDuration and formatDuration over tables of text and values, then ties them together:
 * what the formatter writes must parse back to the same value. The parser is checked down to
 * single nanoseconds, the formatter in whole milliseconds. Refusals are compared by their exact
 * text, so rewording an error means changing it here too.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace oxel {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(ParseDuration, ReadsNumbersWithUnits) {
  struct Case {
    const char* text;
    nanoseconds value;
  };
  // Terms add up and a fraction scales its own unit: 1h2m3s4ms is 3600000 + 120000 + 3000 + 4 =
  // 3723004 ms. Zero needs no unit, while a bare 2 is refused below.
  const Case cases[] = {
      {.text = "0", .value = nanoseconds(0)},
      {.text = "2s", .value = std::chrono::seconds(2)},
      {.text = "500ms", .value = milliseconds(500)},
      {.text = "1m30s", .value = std::chrono::seconds(90)},
      {.text = "1.5h", .value = std::chrono::minutes(90)},
      {.text = ".5s", .value = milliseconds(500)},
      {.text = "1h2m3s4ms", .value = milliseconds(3723004)},
      {.text = "250us", .value = std::chrono::microseconds(250)},
      {.text = "250\u00b5s", .value = std::chrono::microseconds(250)},
      {.text = "7ns", .value = nanoseconds(7)},
      {.text = "0.000000001s", .value = nanoseconds(1)},
  };
  for (const Case& c : cases) {
    auto parsed = parseDuration(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
}

TEST(ParseDuration, RefusesWhatIsNoDuration) {
  struct Case {
    const char* text;
    const char* error;
  };
  const char* kShape = "not a duration: want a number and a unit, such as 30s, 500ms or 1m30s";
  // The last two rows differ in where they overflow. 9999999999999999999 is already beyond a
  // signed 64-bit integer and gets the general text. 2562047h48m is well formed but comes to
  // 9223372080 s, just past the 9223372036.85 s that 64 bits of nanoseconds can hold.
  const Case cases[] = {
      {.text = "", .error = kShape},
      {.text = "2", .error = kShape},
      {.text = "s", .error = kShape},
      {.text = "2 s", .error = kShape},
      {.text = "2sec", .error = kShape},
      {.text = "1m30", .error = kShape},
      {.text = ".s", .error = kShape},
      {.text = "2S", .error = kShape},
      {.text = "1e3s", .error = kShape},
      {.text = "+2s", .error = kShape},
      {.text = "-2s", .error = "not a duration: must not be negative"},
      {.text = "9999999999999999999h", .error = kShape},
      {.text = "2562047h48m", .error = "not a duration: too long"},
  };
  for (const Case& c : cases) {
    auto parsed = parseDuration(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().text(), c.error) << c.text;
  }
}

TEST(FormatDuration, WritesTheShortFormThatReadsBack) {
  struct Case {
    milliseconds value;
    const char* text;
  };
  // Below a second the unit is ms; from there on, milliseconds become a fraction of the seconds
  // without trailing zeros, so 1500 gives 1.5s. Smaller units stay once a larger one is written,
  // hence 1h0m0s.
  const Case cases[] = {
      {.value = milliseconds(0), .text = "0s"},
      {.value = milliseconds(1), .text = "1ms"},
      {.value = milliseconds(500), .text = "500ms"},
      {.value = milliseconds(1000), .text = "1s"},
      {.value = milliseconds(1500), .text = "1.5s"},
      {.value = milliseconds(1234), .text = "1.234s"},
      {.value = milliseconds(90000), .text = "1m30s"},
      {.value = milliseconds(3600000), .text = "1h0m0s"},
      {.value = milliseconds(3661001), .text = "1h1m1.001s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatDuration(c.value), c.text);
    auto back = parseDuration(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(*back), c.value) << c.text;
  }
}

}  // namespace
}  // namespace oxel
