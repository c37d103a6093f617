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
  const Case cases[] = {
      {"0", nanoseconds(0)},
      {"2s", std::chrono::seconds(2)},
      {"500ms", milliseconds(500)},
      {"1m30s", std::chrono::seconds(90)},
      {"1.5h", std::chrono::minutes(90)},
      {".5s", milliseconds(500)},
      {"1h2m3s4ms", milliseconds(3723004)},
      {"250us", std::chrono::microseconds(250)},
      {"250\u00b5s", std::chrono::microseconds(250)},
      {"7ns", nanoseconds(7)},
      {"0.000000001s", nanoseconds(1)},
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
  const Case cases[] = {
      {"", kShape},
      {"2", kShape},
      {"s", kShape},
      {"2 s", kShape},
      {"2sec", kShape},
      {"1m30", kShape},
      {".s", kShape},
      {"2S", kShape},
      {"1e3s", kShape},
      {"+2s", kShape},
      {"-2s", "not a duration: must not be negative"},
      {"9999999999999999999h", kShape},
      {"2562047h48m", "not a duration: too long"},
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
  const Case cases[] = {
      {milliseconds(0), "0s"},        {milliseconds(1), "1ms"},          {milliseconds(500), "500ms"},
      {milliseconds(1000), "1s"},     {milliseconds(1500), "1.5s"},      {milliseconds(1234), "1.234s"},
      {milliseconds(90000), "1m30s"}, {milliseconds(3600000), "1h0m0s"}, {milliseconds(3661001), "1h1m1.001s"},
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
