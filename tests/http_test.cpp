#include "net/http.h"

#include <utility>

#include <gtest/gtest.h>

namespace oxel {
namespace {

TEST(CanonicalHeaderName, CapitalisesEachWordAndLeavesOddNamesAlone) {
  struct Case {
    const char* name;
    const char* canonical;
  };
  const Case cases[] = {
      {.name = "content-type", .canonical = "Content-Type"},
      {.name = "USER-AGENT", .canonical = "User-Agent"},
      {.name = "x-oxel-TAG", .canonical = "X-Oxel-Tag"},
      {.name = "accept", .canonical = "Accept"},
      {.name = "-x", .canonical = "-X"},
      {.name = "bad header", .canonical = "bad header"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalHeaderName(c.name), c.canonical);
}

// Where a connected address leads, for the rule that credentials go over
// plain http to loopback only.
TEST(ReachOf, TellsLoopbackFromPrivateNetworksFromTheRest) {
  const std::pair<const char*, AddressReach> cases[] = {
      {"127.0.0.1", AddressReach::Loopback},
      {"127.200.3.4", AddressReach::Loopback},
      {"::1", AddressReach::Loopback},
      {"::ffff:127.0.0.1", AddressReach::Loopback},
      {"10.0.0.2", AddressReach::PrivateNetwork},
      {"172.16.0.1", AddressReach::PrivateNetwork},
      {"172.31.255.255", AddressReach::PrivateNetwork},
      {"192.168.1.1", AddressReach::PrivateNetwork},
      {"::ffff:10.1.2.3", AddressReach::PrivateNetwork},
      {"fd12:3456::1", AddressReach::PrivateNetwork},
      {"172.32.0.1", AddressReach::Elsewhere},
      {"192.169.0.1", AddressReach::Elsewhere},
      {"8.8.8.8", AddressReach::Elsewhere},
      {"2001:db8::1", AddressReach::Elsewhere},
      {"::", AddressReach::Elsewhere},
      {"", AddressReach::Elsewhere},
      {"localhost", AddressReach::Elsewhere},
  };
  for (const auto& [address, reach] : cases) EXPECT_EQ(reachOf(address), reach) << address;
}

}  // namespace
}  // namespace oxel
