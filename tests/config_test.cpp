/*
 * Checks how flags, environment variables and a bare domain settle into one Config, and the exact
 * message shown when they do not. The finish tests go through configure, where a failed parse and
 * a failed finish come back as the same kind of Result and are told apart by their text. The later
 * tests call the help text, the domain check, the did:web reader and the public base on their own.
 */
#include "cli/config.h"
#include "golden_texts.h"

#include <cstdio>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "cli/report.h"

namespace oxel {
namespace {

// Parses `args` as a command with only the common flags would, then finishes.
Result<Config> configure(const std::map<std::string, std::string>& env, const std::vector<std::string>& args) {
  const Environment environment(Environment::Variables(env.begin(), env.end()));
  Config config;
  FlagSet flags = newFlagSet("oxel test", stderr);
  // Registration has to come before parsing, since an unregistered flag is refused. finish is not
  // handed the flag set, so what was typed can reach it only through config.
  registerCommonFlags(flags, config, environment);
  // Positional arguments are dropped; a parse error ends the run before finish can complain of a
  // missing setting.
  if (auto positional = flags.parse(args); !positional) return fail(positional.error());
  static const SystemClock clock;
  StreamReporter reporter(stderr, clock);
  if (Status finished = config.finish(Context(), environment, reporter); !finished) return fail(finished.error());
  return config;
}

const std::string kServerMissing =
    "--server (or OXEL_SERVER) is required — or set --domain/OXEL_DOMAIN to the instance's bare domain";
const std::string kUserMissing = "--user (or OXEL_USER) is required";
const std::string kAudMissing =
    "--aud (or OXEL_AUD) is required — see the instance's dev.oxel.server record's serviceDid field — or set "
    "--domain/OXEL_DOMAIN to the instance's bare domain";
const std::string kPasswordMissing = "OXEL_APP_PASSWORD is required (an atproto app password; never a CLI flag)";

// The order is server, user, aud, password, and only the first gap is named. With nothing set all
// four are missing, yet the message speaks of the server alone; the next three rows move the gap
// along by one each.
TEST(ConfigFinish, ReportsTheFirstMissingSettingInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string want;
  };
  // Enough to finish without error, so in the rows that use it the empty flag is the one cause of
  // failure.
  const std::map<std::string, std::string> complete = {{"OXEL_SERVER", "https://s.example"},
                                                       {"OXEL_USER", "alice.example"},
                                                       {"OXEL_AUD", "did:web:s.example"},
                                                       {"OXEL_APP_PASSWORD", "pw"}};
  const Case cases[] = {
      {.env = {}, .args = {}, .want = kServerMissing},
      {.env = {{"OXEL_SERVER", "https://s.example"}}, .args = {}, .want = kUserMissing},
      {.env = {{"OXEL_SERVER", "https://s.example"}, {"OXEL_USER", "alice.example"}}, .args = {}, .want = kAudMissing},
      {.env = {},
       .args = {"--server", "https://s.example", "--user", "a", "--aud", "did:plc:x"},
       .want = kPasswordMissing},
      // Empty variables count as unset.
      {.env = {{"OXEL_SERVER", ""}, {"OXEL_USER", "a"}, {"OXEL_AUD", "did:plc:x"}, {"OXEL_APP_PASSWORD", "pw"}},
       .args = {},
       .want = kServerMissing},
      {.env = {{"OXEL_SERVER", "https://s.example"},
               {"OXEL_USER", "a"},
               {"OXEL_AUD", "did:plc:x"},
               {"OXEL_APP_PASSWORD", ""}},
       .args = {},
       .want = kPasswordMissing},
      // An empty flag value overrides the environment.
      {.env = complete, .args = {"--server", ""}, .want = kServerMissing},
      {.env = complete, .args = {"--user="}, .want = kUserMissing},
      // A bad domain is reported before anything missing.
      {.env = {{"OXEL_DOMAIN", "a.example:443"}},
       .args = {},
       .want = "--domain/OXEL_DOMAIN \"a.example:443\" must be a bare domain — no port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env));
    Result<Config> config = configure(c.env, c.args);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().text(), c.want);
  }
}

// Each setting is settled by itself: a flag beats the environment, and the domain supplies server
// and aud only where neither gave one. In the third row the server stays as typed while aud still
// comes from the domain. The domain's case and trailing dot are carried over unchanged.
TEST(ConfigFinish, FlagsOverrideEnvironmentAndDomainFillsOnlyTheGaps) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string server;
    std::string user;
    std::string aud;
  };
  const std::map<std::string, std::string> base = {{"OXEL_USER", "alice.example"}, {"OXEL_APP_PASSWORD", "pw"}};
  // map::insert leaves a key that is already there alone, so a row's own value would win over the
  // one in base. extra is a copy, which keeps base the same for the next row.
  auto with = [&base](std::map<std::string, std::string> extra) {
    extra.insert(base.begin(), base.end());
    return extra;
  };
  // The last row also mixes the spellings --name=value, -name value and --name value, which have
  // to parse alike.
  const Case cases[] = {
      {.env = with({{"OXEL_DOMAIN", "oxel.example.com"}}),
       .args = {},
       .server = "https://oxel.example.com",
       .user = "alice.example",
       .aud = "did:web:oxel.example.com"},
      {.env = with({}),
       .args = {"--domain", "Oxel.Example.COM."},
       .server = "https://Oxel.Example.COM.",
       .user = "alice.example",
       .aud = "did:web:Oxel.Example.COM."},
      {.env = with({{"OXEL_DOMAIN", "oxel.example.com"}}),
       .args = {"--server", "http://127.0.0.1:8080/"},
       .server = "http://127.0.0.1:8080/",
       .user = "alice.example",
       .aud = "did:web:oxel.example.com"},
      {.env = with({{"OXEL_DOMAIN", "oxel.example.com"}, {"OXEL_AUD", "did:plc:abc"}}),
       .args = {},
       .server = "https://oxel.example.com",
       .user = "alice.example",
       .aud = "did:plc:abc"},
      {.env = with({{"OXEL_SERVER", "https://env.example"}, {"OXEL_AUD", "did:plc:env"}}),
       .args = {"--server=https://flag.example", "-user", "bob.example", "--aud", "did:plc:flag"},
       .server = "https://flag.example",
       .user = "bob.example",
       .aud = "did:plc:flag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env));
    Result<Config> config = configure(c.env, c.args);
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(config->server, c.server);
    EXPECT_EQ(config->user, c.user);
    EXPECT_EQ(config->aud, c.aud);
    EXPECT_EQ(config->password, "pw");
  }
}

// The environment is empty too, so finish would have named the missing server; this message shows
// that parsing stopped first. It gives the flag one dash although two were typed.
TEST(ConfigFinish, PasswordIsNoFlag) {
  Result<Config> config = configure({}, {"--password", "hunter2"});
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text(), "flag provided but not defined: -password");
}

// Help needs registration only, nothing is parsed. The whole text is compared and the expected one
// is built without the password, so a password turning up in the help would fail the test.
TEST(RegisterCommonFlags, HelpShowsTheEnvironmentAsDefaults) {
  const Environment env({{"OXEL_USER", "alice.example"}, {"OXEL_APP_PASSWORD", "hunter2"}});
  Config config;
  FlagSet flags = newFlagSet("oxel delete", stderr);
  registerCommonFlags(flags, config, env);
  EXPECT_EQ(flags.help(), testing::commonFlagsHelp("oxel delete", " (default \"alice.example\")"));
}

// A domain can break several rules at once, and the first in this order is reported: the row with
// scheme, port and path is called a URL, and the same without its scheme is refused for the path.
// The colons in [::1] count as a port. This is no full check of a host name: one with a space is
// accepted.
TEST(ValidateDomain, RefusesUrlsThenPathsThenPorts) {
  struct Case {
    std::string domain;
    std::string want;  // empty: accepted
  };
  // These begin with the quote that closes the domain, because the expected message is put
  // together as prefix, domain and ending.
  const std::string url = "\" must be a bare domain, not a URL — drop the scheme";
  const std::string path = "\" must be a bare domain — no path, trailing slash, or userinfo";
  const std::string port = "\" must be a bare domain — no port";
  const Case cases[] = {
      {.domain = "oxel.example.com", .want = ""},
      {.domain = "Oxel Example.COM.", .want = ""},
      {.domain = "https://oxel.example.com:8443/x", .want = url},
      {.domain = "oxel.example.com:8443/x", .want = path},
      {.domain = "oxel.example.com/", .want = path},
      {.domain = "me@oxel.example.com", .want = path},
      {.domain = "oxel.example.com:8443", .want = port},
      {.domain = "[::1]", .want = port},
  };
  for (const Case& c : cases) {
    Status status = validateDomain(c.domain);
    if (c.want.empty()) {
      EXPECT_TRUE(status) << c.domain << ": " << status.error().text();
    } else {
      ASSERT_FALSE(status) << c.domain;
      EXPECT_EQ(status.error().text(), "--domain/OXEL_DOMAIN \"" + c.domain + c.want);
    }
  }
  // Kept out of the table, which pastes the domain in as it is: the message escapes a quote inside
  // the domain, so a"b:1 is shown as a\"b:1.
  Status quoted = validateDomain("a\"b:1");
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().text(), "--domain/OXEL_DOMAIN \"a\\\"b:1\" must be a bare domain — no port");
}

// An escaped colon belongs to the host and is decoded at each place, in either case, so a%3A1%3a2
// gives a:1:2. A plain colon after the host makes the name more than a host, and it is refused.
// The prefix must be in lower case, and an empty host gives nullopt rather than an empty string.
TEST(DidWebDomain, AcceptsOnlyBareHostsAndDecodesThePort) {
  struct Case {
    std::string did;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {.did = "did:web:oxel.example.com", .want = "oxel.example.com"},
      {.did = "did:web:oxel.example.com%3A8443", .want = "oxel.example.com:8443"},
      {.did = "did:web:oxel.example.com%3a8443", .want = "oxel.example.com:8443"},
      {.did = "did:web:a%3A1%3a2", .want = "a:1:2"},
      {.did = "did:web:", .want = std::nullopt},
      {.did = "did:web:oxel.example.com:users:alice", .want = std::nullopt},
      {.did = "DID:WEB:oxel.example.com", .want = std::nullopt},
      {.did = "did:plc:abc", .want = std::nullopt},
      {.did = "", .want = std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(didWebDomain(c.did), c.want) << c.did;
}

// A bare did:web host wins and gets https, even where server says http. With did:plc, or a did:web
// that carries a path, server is used instead: its trailing slashes are all cut, but its own path
// stays, so /base/ becomes /base.
TEST(ConfigPublicBase, PrefersTheDidWebHostOverServer) {
  struct Case {
    std::string server;
    std::string aud;
    std::string want;
  };
  const Case cases[] = {
      {.server = "http://127.0.0.1:9000",
       .aud = "did:web:oxel.example.com%3A8443",
       .want = "https://oxel.example.com:8443"},
      {.server = "https://oxel.example.com///", .aud = "did:plc:abc", .want = "https://oxel.example.com"},
      {.server = "https://oxel.example.com/base/",
       .aud = "did:web:oxel.example.com:path",
       .want = "https://oxel.example.com/base"},
      {.server = "https://oxel.example.com", .aud = "did:plc:abc", .want = "https://oxel.example.com"},
  };
  for (const Case& c : cases) {
    Config config;
    config.server = c.server;
    config.aud = c.aud;
    EXPECT_EQ(config.publicBase(), c.want) << c.server << " " << c.aud;
  }
}

}  // namespace
}  // namespace oxel
