#include "cli/config.h"
#include "golden_texts.h"

#include <cstdio>
#include <map>
#include <optional>

#include <gtest/gtest.h>

namespace oxel {
namespace {

// Parses `args` as a command with only the common flags would, then finishes.
Result<Config> configure(const std::map<std::string, std::string>& env, const std::vector<std::string>& args) {
  const Environment environment(Environment::Variables(env.begin(), env.end()));
  Config config;
  FlagSet flags = newFlagSet("oxel test", stderr);
  registerCommonFlags(flags, config, environment);
  if (auto positional = flags.parse(args); !positional) return fail(positional.error());
  if (Status finished = config.finish(Context(), environment, stderr); !finished) return fail(finished.error());
  return config;
}

const std::string kServerMissing =
    "--server (or OXEL_SERVER) is required — or set --domain/OXEL_DOMAIN to the instance's bare domain";
const std::string kUserMissing = "--user (or OXEL_USER) is required";
const std::string kAudMissing =
    "--aud (or OXEL_AUD) is required — see the instance's dev.oxel.server record's serviceDid field — or set "
    "--domain/OXEL_DOMAIN to the instance's bare domain";
const std::string kPasswordMissing = "OXEL_APP_PASSWORD is required (an atproto app password; never a CLI flag)";

TEST(ConfigFinish, ReportsTheFirstMissingSettingInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string want;
  };
  const std::map<std::string, std::string> complete = {{"OXEL_SERVER", "https://s.example"},
                                                       {"OXEL_USER", "alice.example"},
                                                       {"OXEL_AUD", "did:web:s.example"},
                                                       {"OXEL_APP_PASSWORD", "pw"}};
  const Case cases[] = {
      {{}, {}, kServerMissing},
      {{{"OXEL_SERVER", "https://s.example"}}, {}, kUserMissing},
      {{{"OXEL_SERVER", "https://s.example"}, {"OXEL_USER", "alice.example"}}, {}, kAudMissing},
      {{}, {"--server", "https://s.example", "--user", "a", "--aud", "did:plc:x"}, kPasswordMissing},
      // Empty variables count as unset.
      {{{"OXEL_SERVER", ""}, {"OXEL_USER", "a"}, {"OXEL_AUD", "did:plc:x"}, {"OXEL_APP_PASSWORD", "pw"}},
       {},
       kServerMissing},
      {{{"OXEL_SERVER", "https://s.example"}, {"OXEL_USER", "a"}, {"OXEL_AUD", "did:plc:x"}, {"OXEL_APP_PASSWORD", ""}},
       {},
       kPasswordMissing},
      // An empty flag value overrides the environment.
      {complete, {"--server", ""}, kServerMissing},
      {complete, {"--user="}, kUserMissing},
      // A bad domain is reported before anything missing.
      {{{"OXEL_DOMAIN", "a.example:443"}},
       {},
       "--domain/OXEL_DOMAIN \"a.example:443\" must be a bare domain — no port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env));
    Result<Config> config = configure(c.env, c.args);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().text(), c.want);
  }
}

TEST(ConfigFinish, FlagsOverrideEnvironmentAndDomainFillsOnlyTheGaps) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string server;
    std::string user;
    std::string aud;
  };
  const std::map<std::string, std::string> base = {{"OXEL_USER", "alice.example"}, {"OXEL_APP_PASSWORD", "pw"}};
  auto with = [&base](std::map<std::string, std::string> extra) {
    extra.insert(base.begin(), base.end());
    return extra;
  };
  const Case cases[] = {
      {with({{"OXEL_DOMAIN", "oxel.example.com"}}),
       {},
       "https://oxel.example.com",
       "alice.example",
       "did:web:oxel.example.com"},
      {with({}),
       {"--domain", "Oxel.Example.COM."},
       "https://Oxel.Example.COM.",
       "alice.example",
       "did:web:Oxel.Example.COM."},
      {with({{"OXEL_DOMAIN", "oxel.example.com"}}),
       {"--server", "http://127.0.0.1:8080/"},
       "http://127.0.0.1:8080/",
       "alice.example",
       "did:web:oxel.example.com"},
      {with({{"OXEL_DOMAIN", "oxel.example.com"}, {"OXEL_AUD", "did:plc:abc"}}),
       {},
       "https://oxel.example.com",
       "alice.example",
       "did:plc:abc"},
      {with({{"OXEL_SERVER", "https://env.example"}, {"OXEL_AUD", "did:plc:env"}}),
       {"--server=https://flag.example", "-user", "bob.example", "--aud", "did:plc:flag"},
       "https://flag.example",
       "bob.example",
       "did:plc:flag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env));
    Result<Config> config = configure(c.env, c.args);
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(config->server, c.server);
    EXPECT_EQ(config->user, c.user);
    EXPECT_EQ(config->aud, c.aud);
    EXPECT_EQ(config->password, "pw");
  }
}

TEST(ConfigFinish, PasswordIsNoFlag) {
  Result<Config> config = configure({}, {"--password", "hunter2"});
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text(), "flag provided but not defined: -password");
}

TEST(RegisterCommonFlags, HelpShowsTheEnvironmentAsDefaults) {
  const Environment env({{"OXEL_USER", "alice.example"}, {"OXEL_APP_PASSWORD", "hunter2"}});
  Config config;
  FlagSet flags = newFlagSet("oxel delete", stderr);
  registerCommonFlags(flags, config, env);
  EXPECT_EQ(flags.help(), testing::commonFlagsHelp("oxel delete", " (default \"alice.example\")"));
}

TEST(ValidateDomain, RefusesUrlsThenPathsThenPorts) {
  struct Case {
    std::string domain;
    std::string want;  // empty: accepted
  };
  const std::string url = "\" must be a bare domain, not a URL — drop the scheme";
  const std::string path = "\" must be a bare domain — no path, trailing slash, or userinfo";
  const std::string port = "\" must be a bare domain — no port";
  const Case cases[] = {
      {"oxel.example.com", ""},
      {"Oxel Example.COM.", ""},
      {"https://oxel.example.com:8443/x", url},
      {"oxel.example.com:8443/x", path},
      {"oxel.example.com/", path},
      {"me@oxel.example.com", path},
      {"oxel.example.com:8443", port},
      {"[::1]", port},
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
  Status quoted = validateDomain("a\"b:1");
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().text(), "--domain/OXEL_DOMAIN \"a\\\"b:1\" must be a bare domain — no port");
}

TEST(DidWebDomain, AcceptsOnlyBareHostsAndDecodesThePort) {
  struct Case {
    std::string did;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"did:web:oxel.example.com", "oxel.example.com"},
      {"did:web:oxel.example.com%3A8443", "oxel.example.com:8443"},
      {"did:web:oxel.example.com%3a8443", "oxel.example.com:8443"},
      {"did:web:a%3A1%3a2", "a:1:2"},
      {"did:web:", std::nullopt},
      {"did:web:oxel.example.com:users:alice", std::nullopt},
      {"DID:WEB:oxel.example.com", std::nullopt},
      {"did:plc:abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(didWebDomain(c.did), c.want) << c.did;
}

TEST(ConfigPublicBase, PrefersTheDidWebHostOverServer) {
  struct Case {
    std::string server;
    std::string aud;
    std::string want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9000", "did:web:oxel.example.com%3A8443", "https://oxel.example.com:8443"},
      {"https://oxel.example.com///", "did:plc:abc", "https://oxel.example.com"},
      {"https://oxel.example.com/base/", "did:web:oxel.example.com:path", "https://oxel.example.com/base"},
      {"https://oxel.example.com", "did:plc:abc", "https://oxel.example.com"},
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
