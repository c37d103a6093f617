/*
 * Pins down how URL text is taken apart, one table of cases per function. parseHostUrl splits a
 * host setting into scheme, authority and host, or fails with an exact message. userInfoOf and
 * beforePath locate parts of a URL by position, and parsesAsUrl only says yes or no. None of them
 * needs a network or shared state. The tables also fix where the functions part ways:
 * "pds.example.com" parses as a URL, yet text of that form yields an empty host.
 */
#include "net/url.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace oxel {
namespace {

TEST(Url, ReadsTheHostOfAHostSetting) {
  struct Case {
    std::string_view text;
    std::string scheme;
    std::string authority;
    std::string host;
  };
  const Case cases[] = {
      {.text = "https://pds.example.com", .scheme = "https", .authority = "pds.example.com", .host = "pds.example.com"},
      {.text = "HTTP://Host:8080/base/path?q=1#f", .scheme = "http", .authority = "Host:8080", .host = "Host:8080"},
      {.text = "https://user:pw@host.example/x",
       .scheme = "https",
       .authority = "user:pw@host.example",
       .host = "host.example"},
      {.text = "https://a@b@host.example", .scheme = "https", .authority = "a@b@host.example", .host = "host.example"},
      {.text = "https://host.example?x=/y", .scheme = "https", .authority = "host.example", .host = "host.example"},
      {.text = "https://host.example#/y", .scheme = "https", .authority = "host.example", .host = "host.example"},
      {.text = "//127.0.0.1:8080", .scheme = "", .authority = "127.0.0.1:8080", .host = "127.0.0.1:8080"},
      // A path or an opaque rest: no host.
      {.text = "oxel.example.com", .scheme = "", .authority = "", .host = ""},
      {.text = "localhost:8080", .scheme = "localhost", .authority = "", .host = ""},
      {.text = "http:///only/a/path", .scheme = "http", .authority = "", .host = ""},
      {.text = "", .scheme = "", .authority = "", .host = ""},
  };
  for (const Case& c : cases) {
    Result<HostUrl> url = parseHostUrl(c.text);
    // A failed parse has to end the test here, as the lines below reach into the result.
    ASSERT_TRUE(url) << c.text << ": " << url.error().text();
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->authority, c.authority) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
  }
}

TEST(Url, RefusesHostSettingsThatAreNoUrl) {
  struct Case {
    std::string_view text;
    std::string error;
  };
  const Case cases[] = {
      {.text = "127.0.0.1:8080", .error = "parse \"127.0.0.1:8080\": first path segment in URL cannot contain colon"},
      {.text = ":8080", .error = "parse \":8080\": missing protocol scheme"},
      {.text = "a b:c", .error = "parse \"a b:c\": first path segment in URL cannot contain colon"},
      {.text = "http://host\n.example", .error = "parse \"http://host\n.example\": invalid control character in URL"},
      {.text = "http://host\x7f", .error = "parse \"http://host\x7f\": invalid control character in URL"},
  };
  for (const Case& c : cases) {
    Result<HostUrl> url = parseHostUrl(c.text);
    ASSERT_FALSE(url) << c.text;
    EXPECT_EQ(url.error().text(), c.error);
  }
}

TEST(Url, FindsTheUserInformationOfTheAuthorityOnly) {
  struct Case {
    std::string_view url;
    std::optional<std::pair<std::size_t, std::size_t>> span;
  };
  const Case cases[] = {
      {.url = "https://user:pw@host/x", .span = std::pair<std::size_t, std::size_t>{8, 15}},
      {.url = "https://a@b@host", .span = std::pair<std::size_t, std::size_t>{8, 11}},
      {.url = "https://@host", .span = std::pair<std::size_t, std::size_t>{8, 8}},
      {.url = "https://host/path@x", .span = std::nullopt},
      {.url = "https://host?q=a@b", .span = std::nullopt},
      {.url = "https://host#a@b", .span = std::nullopt},
      {.url = "user@host", .span = std::nullopt},
      {.url = "", .span = std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(userInfoOf(c.url), c.span) << c.url;
}

TEST(Url, KeepsWhatComesBeforeThePath) {
  struct Case {
    std::string_view url;
    std::string_view origin;
  };
  // The two slashes after the scheme do not start the path. Without a scheme the first slash does,
  // and with no path at all the whole text comes back.
  const Case cases[] = {
      {.url = "https://host.example:8443/xrpc/x?y=1", .origin = "https://host.example:8443"},
      {.url = "https://host.example", .origin = "https://host.example"},
      {.url = "host.example/path", .origin = "host.example"},
      {.url = "", .origin = ""},
  };
  for (const Case& c : cases) EXPECT_EQ(beforePath(c.url), c.origin) << c.url;
}

TEST(Url, AcceptsLeniently) {
  struct Case {
    std::string_view text;
    bool accepted;
  };
  // A percent sign needs two hex digits after it, so "%4a" passes while "%4" and "%zz" fail. A
  // scheme may hold '+', '.' and '-' after its first letter, but no underscore and no leading
  // digit. "/relative:path" passes because its leading slash makes it a path before the colon is
  // reached.
  const Case cases[] = {
      {.text = "https://pds.example.com", .accepted = true},
      {.text = "pds.example.com", .accepted = true},
      {.text = "/relative:path", .accepted = true},
      {.text = "a+b.c-d:rest", .accepted = true},
      {.text = "https://h/%41%4a", .accepted = true},
      {.text = "", .accepted = true},
      {.text = "https://h/%4", .accepted = false},
      {.text = "https://h/%zz", .accepted = false},
      {.text = "https://h /", .accepted = false},
      {.text = "https://h\x7f", .accepted = false},
      {.text = ":no-scheme", .accepted = false},
      {.text = "1http://h", .accepted = false},
      {.text = "ht_tp://h", .accepted = false},
  };
  for (const Case& c : cases) EXPECT_EQ(parsesAsUrl(c.text), c.accepted) << c.text;
}

}  // namespace
}  // namespace oxel
