/*
 * Checks that each proxy setting comes from its upper-case variable first and from the lower-case
 * one when the upper-case one is unset or empty, using environments built in memory.
 */
#include "net/http_client.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/ascii.h"

namespace oxel {
namespace {

TEST(ProxySettings, ReadsUpperCaseBeforeLowerCase) {
  struct Case {
    std::optional<std::string> upper;
    std::optional<std::string> lower;
    std::string expected;
  };
  const Case cases[] = {
      {.upper = "http://upper:1", .lower = "http://lower:1", .expected = "http://upper:1"},
      {.upper = std::nullopt, .lower = "http://lower:1", .expected = "http://lower:1"},
      {.upper = "", .lower = "http://lower:1", .expected = "http://lower:1"},
      {.upper = std::nullopt, .lower = std::nullopt, .expected = ""},
  };
  for (const Case& c : cases) {
    Environment::Variables variables;
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"}) {
      // An unset variable stays out of the map instead of being stored as "". In the third case
      // HTTP_PROXY is present but empty, and http_proxy still decides.
      if (c.upper) variables[name] = *c.upper;
      if (c.lower) variables[toLowerAscii(name)] = *c.lower;
    }
    ProxySettings proxy = ProxySettings::fromEnvironment(Environment(variables));
    EXPECT_EQ(proxy.http, c.expected);
    EXPECT_EQ(proxy.https, c.expected);
    EXPECT_EQ(proxy.noProxy, c.expected);
  }
}

}  // namespace
}  // namespace oxel
