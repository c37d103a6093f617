/*
 * Table tests for three functions on text: one puts header names into canonical form, one sorts a
 * connected address by where it leads, and one reduces a URL to what a log may show.
 */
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
  // A letter at the start or after a hyphen becomes upper case and the others lower case, so
  // "x-oxel-TAG" gives "X-Oxel-Tag". A space is not allowed in a header name, so "bad header"
  // comes back untouched, without even a capital B.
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

// What a log may show of a URL: nothing that could be a credential.
TEST(LoggableUrl, HidesUserInformationAndEveryQueryValueThatMayBeASecret) {
  struct Case {
    const char* url;
    const char* shown;
  };
  // The values of aud, exp, lxm and tag stay readable and those of other names become xxxxx. A
  // piece without "=" is masked whole, since it could itself be a token, while the empty piece
  // between two "&" is kept. The fragment is dropped, and a "?" after "#" belongs to it.
  const Case cases[] = {
      {"https://pds.example/xrpc/com.atproto.server.createSession",
       "https://pds.example/xrpc/com.atproto.server.createSession"},
      {"https://pds.example/xrpc/com.atproto.server.getServiceAuth?aud=did%3Aweb%3Ax&exp=17&lxm=dev.oxel.repo.pinFile",
       "https://pds.example/xrpc/com.atproto.server.getServiceAuth?aud=did%3Aweb%3Ax&exp=17&lxm=dev.oxel.repo.pinFile"},
      {"https://oxel.example/xrpc/dev.oxel.repo.uploadFile?tag=v1&tag=x%20y",
       "https://oxel.example/xrpc/dev.oxel.repo.uploadFile?tag=v1&tag=x%20y"},
      {"https://a.example/p?access_token=eyJhbGciOi&aud=did%3Aweb%3Ax",
       "https://a.example/p?access_token=xxxxx&aud=did%3Aweb%3Ax"},
      {"https://a.example/p?password=hunter2&code=1234&token=t",
       "https://a.example/p?password=xxxxx&code=xxxxx&token=xxxxx"},
      {"https://a.example/p?eyJhbGciOi&&lxm=m", "https://a.example/p?xxxxx&&lxm=m"},
      {"https://a.example/p?", "https://a.example/p?"},
      // A name is compared as written: an encoded "aud" is not "aud".
      {"https://a.example/p?%61ud=secret", "https://a.example/p?%61ud=xxxxx"},
      {"https://user:pw@a.example/p?aud=x", "https://xxxxx@a.example/p?aud=x"},
      {"https://a.example/p?aud=x#token=secret", "https://a.example/p?aud=x"},
      {"https://a.example/p#?token=secret", "https://a.example/p"},
  };
  for (const Case& c : cases) EXPECT_EQ(loggableUrl(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace oxel
