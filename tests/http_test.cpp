#include "net/http.h"

#include <gtest/gtest.h>

namespace oxel {
namespace {

TEST(CanonicalHeaderName, CapitalisesEachWordAndLeavesOddNamesAlone) {
  struct Case {
    const char* name;
    const char* canonical;
  };
  const Case cases[] = {
      {"content-type", "Content-Type"},
      {"USER-AGENT", "User-Agent"},
      {"x-oxel-TAG", "X-Oxel-Tag"},
      {"accept", "Accept"},
      {"-x", "-X"},
      {"bad header", "bad header"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalHeaderName(c.name), c.canonical);
}

}  // namespace
}  // namespace oxel
