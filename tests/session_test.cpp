/*
 * Drives login and token minting against a sandbox PDS, a local PLC directory and a local DNS
 * server, and checks both the results and the requests the servers saw. A test logs in to get a
 * session, then calls mintFromSession or the session's client on it. When the PDS answers that the
 * access token has expired, the session refreshes its tokens and repeats the request, and many
 * tests count those calls. The servers keep canned answers and request logs for the length of a
 * test, so tests that loop over cases clear the canned answers before they arrange new ones.
 */
#include "atproto/session.h"

#include <cstdio>
#include <ctime>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"

#include "captured_stream.h"
#include "cli/report.h"
#include "dns_server.h"
#include "fake_clock.h"
#include "nsids.h"
#include "sandbox.h"

namespace oxel {
namespace {

// For the time stamps of the reporter's lines.
const SystemClock kSystemClock;

using testing::Account;
using testing::AccountSpec;
using testing::CannedAnswer;
using testing::CapturedStream;
using testing::DnsServer;
using testing::FakeClock;
using ::testing::HasSubstr;
using testing::Sandbox;
using ::testing::StartsWith;

using namespace testing::nsid;

// Each test gets its own servers, directory and streams, because gtest builds a new fixture object
// for every test.
class SessionTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the accessors below can dereference
  // both results without checking them again.
  void SetUp() override {
    ASSERT_TRUE(sandbox_) << sandbox_.error().text();
    ASSERT_TRUE(dns_) << dns_.error().text();
    IdentitySettings settings;
    // Lookups go to the two local servers. Their addresses are known only once they run, which is
    // why the directory is built here and not in a member initializer.
    settings.plcUrl = sandbox().plc().url();
    settings.dnsServers = {(*dns_)->endpoint()};
    directory_ = std::make_unique<IdentityDirectory>(settings);
  }

  Sandbox& sandbox() { return **sandbox_; }
  DnsServer& dns() { return **dns_; }
  IdentityDirectory& directory() { return *directory_; }
  Account user() { return sandbox().user(); }
  std::string aud() { return sandbox().instanceDid(); }

  // An account whose DID document declares `handle`, which DNS confirms.
  Account accountWithHandle(const std::string& handle) {
    // The account has to exist before its TXT record, which carries the DID that addAccount gave
    // it.
    Account account = sandbox().addAccount({.handle = handle});
    dns().addTxt("_atproto." + handle, "did=" + account.did);
    return account;
  }

  Result<std::unique_ptr<PdsSession>> loginAs(const Account& account) {
    // Logs in by DID, so no handle has to be confirmed through DNS, and notices land in the
    // fixture's own stream.
    return login(context_, directory(), http_, waits_, account.did, account.password, reporter_);
  }

  // login, then a token for an upload, as a command makes them.
  Result<std::string> loginAndMint(const Account& account, std::string_view password, std::FILE* err) {
    // A reporter of its own on the caller's stream lets a test read the lines of one attempt apart
    // from the rest.
    StreamReporter reporter(err, kSystemClock);
    auto session = login(context_, directory(), http_, waits_, account.did, password, reporter);
    // A login error is passed on unwrapped, so callers see the text that login itself produced.
    if (!session) return fail(session.error());
    return mintFromSession(context_, **session, aud(), kUpload);
  }

  Context context_;
  HttpClient http_{HttpClientOptions{}};
  FakeClock clock_;
  // Members are initialized in the order they are declared: clock_ has to stand above waits_, and
  // err_ above reporter_, which also goes away before the stream it writes to.
  const RetryWaits waits_{clock_, [] { return 1.0; }};
  CapturedStream err_;
  StreamReporter reporter_{err_.get(), kSystemClock};
  // Both servers start while the fixture is constructed. A failed start is held in the Result
  // until SetUp can report it.
  Result<std::unique_ptr<Sandbox>> sandbox_ = Sandbox::start();
  Result<std::unique_ptr<DnsServer>> dns_ = DnsServer::start();
  std::unique_ptr<IdentityDirectory> directory_;
};

TEST_F(SessionTest, HandleLoginSendsTheDidAndMintsAShortLivedToken) {
  Account alice = accountWithHandle("alice.oxel-test.net");
  // The handle is typed in mixed case while the TXT record was added under the lower-case name, so
  // login has to match them without regard to case.
  auto session = login(context_, directory(), http_, waits_, "Alice.OXEL-test.net", alice.password, reporter_);
  ASSERT_TRUE(session) << session.error().text();

  auto logins = sandbox().pds().requests(kLogin);
  ASSERT_EQ(logins.size(), 1u);
  nlohmann::json sent = logins[0].json();
  // The PDS is sent the resolved DID, not the handle that was typed. Comparing whole objects also
  // rules out extra members in the body.
  EXPECT_EQ(sent, (nlohmann::json{{"identifier", alice.did}, {"password", alice.password}}));

  // The expiry is taken from the real time during the call, so the call is bracketed by two
  // readings. With before = 1000 and after = 1001, an exp of 1600 or 1601 passes, and the test
  // holds even if a second ticks over in between.
  std::int64_t before = std::time(nullptr);
  auto token = mintFromSession(context_, **session, aud(), kUpload);
  std::int64_t after = std::time(nullptr);
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_FALSE(token->empty());

  auto mints = sandbox().pds().requests(kMint);
  ASSERT_EQ(mints.size(), 1u);
  std::smatch parts;
  // regex_match has to cover the whole query, so this also fixes the order of the parameters and
  // rules out further ones. The parts point into mints[0].query, so mints must stay unchanged
  // while they are read.
  ASSERT_TRUE(std::regex_match(mints[0].query, parts, std::regex("aud=([^&]*)&exp=([0-9]+)&lxm=([^&]*)")))
      << mints[0].query;
  std::string encodedAud = aud();
  // The logged query is still percent-encoded, so the expected DID is encoded the same way:
  // did:web:x becomes did%3Aweb%3Ax. The loop ends because the replacement holds no colon itself.
  for (size_t at; (at = encodedAud.find(':')) != std::string::npos;) encodedAud.replace(at, 1, "%3A");
  EXPECT_EQ(parts[1], encodedAud);
  std::int64_t exp = std::stoll(parts[2]);
  EXPECT_GE(exp, before + 600);
  EXPECT_LE(exp, after + 600);
  EXPECT_EQ(parts[3], kUpload);
  EXPECT_THAT(mints[0].header("Authorization"), StartsWith("Bearer "));
  EXPECT_THAT(mints[0].header("User-Agent"), StartsWith("oxel/"));
  // Login to an active account reports nothing, in contrast to the inactive ones in the next test.
  EXPECT_EQ(err_.text(), "");
}

TEST_F(SessionTest, InactiveAccountIsNoticedOnceAndTheLoginGoesOn) {
  struct Case {
    std::string status;
    std::string shown;
  };
  // The status comes from the server and is shown bare only when it is a plain word. An empty one
  // is quoted to stay visible, and a line break is escaped, so that the third status cannot put a
  // line of its own into the output.
  const Case cases[] = {{.status = "deactivated", .shown = "deactivated"},
                        {.status = "", .shown = "\"\""},
                        {.status = "gone\nINFO forged", .shown = "\"gone\\nINFO forged\""}};
  for (const Case& c : cases) {
    // A new stream for each case keeps the notice of the case before out of the match below.
    CapturedStream err;
    Account sleepy = sandbox().addAccount({.active = false, .status = c.status});
    auto token = loginAndMint(sleepy, sleepy.password, err.get());
    ASSERT_TRUE(token) << token.error().text();
    // The dot does not match a line break and the match covers the whole text, so a second notice,
    // or a raw line break in the status, would fail here.
    std::regex notice(
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO password login to inactive account status=(.*) username=(.*)\n)");
    std::smatch parts;
    std::string text = err.text();
    ASSERT_TRUE(std::regex_match(text, parts, notice)) << text;
    EXPECT_EQ(parts[1], c.shown);
    // The name shown is the one login was given, here the DID.
    EXPECT_EQ(parts[2], sleepy.did);
  }
}

TEST_F(SessionTest, ExpiredTokenIsRefreshedOnceAndTheRequestRepeatedWithItsBody) {
  auto session = loginAs(user());
  ASSERT_TRUE(session) << session.error().text();
  // The session still holds its old access token after this, so the next request is the first to
  // learn that it has expired.
  sandbox().expireAccessTokens();
  // The note holds characters that JSON writers may escape, so the comparison of the two bodies
  // below covers their escaping too.
  Json record = {{"$type", "dev.oxel.server"}, {"note", "<&>"}};
  Json body = {{"repo", user().did}, {"collection", "dev.oxel.server"}, {"rkey", "self"}, {"record", record}};
  Json answer;
  Status put = (*session)->client().procedureJson(context_, kPutRecord, body, [&](const Json& value) {
    answer = value;
    return Status();
  });
  ASSERT_TRUE(put) << put.error().text();

  auto puts = sandbox().pds().requests(kPutRecord);
  // The first request carried the expired token and the second is the repeat. A different
  // Authorization header shows that the repeat used the refreshed token.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[1].body, puts[0].body);
  EXPECT_FALSE(puts[1].body.empty());
  EXPECT_NE(puts[1].header("Authorization"), puts[0].header("Authorization"));
  auto refreshes = sandbox().pds().requests(kRefresh);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].method, "POST");
  EXPECT_THAT(refreshes[0].header("User-Agent"), StartsWith("oxel/"));

  // The new tokens serve the next call without another refresh.
  EXPECT_TRUE(mintFromSession(context_, **session, aud(), kUpload));
  EXPECT_EQ(sandbox().pds().calls(kRefresh), 1u);
}

TEST_F(SessionTest, NoThirdAttempt) {
  const CannedAnswer expired = CannedAnswer::xrpcError(400, "ExpiredToken", "Token has expired");
  struct Case {
    const char* name;
    std::function<void(Sandbox&)> arrange;
    std::string explained;
    size_t refreshes;
    size_t mints;
  };
  // The counts follow the path of one call. Expired twice: mint, refresh, mint, and then the
  // error, so 1 refresh and 2 mints. When the refresh itself fails, the mint is not repeated, so 1
  // and 1. An error with another name ends the call at once, so 0 and 1.
  const Case cases[] = {
      {.name = "expired twice",
       .arrange = [&](Sandbox& s) { s.pds().answerAlways(kMint, expired); },
       .explained = "ExpiredToken: Token has expired",
       .refreshes = 1,
       .mints = 2},
      {.name = "refresh refused",
       .arrange =
           [&](Sandbox& s) {
             s.pds().answerOnce(kMint, expired);
             s.pds().answerOnce(kRefresh, CannedAnswer::xrpcError(400, "ExpiredToken", "Refresh token has expired"));
           },
       .explained = "ExpiredToken: Refresh token has expired",
       .refreshes = 1,
       .mints = 1},
      {.name = "refresh answer without a name",
       .arrange =
           [&](Sandbox& s) {
             s.pds().answerOnce(kMint, expired);
             s.pds().answerOnce(kRefresh, CannedAnswer::text(502, "text/html", "<html>"));
           },
       .explained = "minting a service auth token for dev.oxel.repo.uploadFile: API request failed (HTTP 502)",
       .refreshes = 1,
       .mints = 1},
      {.name = "other 400 names are no reason to refresh",
       .arrange =
           [&](Sandbox& s) {
             s.pds().answerOnce(kMint, CannedAnswer::xrpcError(400, "BadExpiration", "exp is too far away"));
           },
       .explained = "BadExpiration: exp is too far away",
       .refreshes = 0,
       .mints = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = loginAs(user());
    ASSERT_TRUE(session) << session.error().text();
    // This comes after the login and before arrange: canned answers from the last case, such as
    // the first one's answerAlways, would otherwise still apply, and its calls would be added to
    // the counts.
    sandbox().pds().clearProgramming();
    sandbox().pds().clearRecords();
    c.arrange(sandbox());
    auto token = mintFromSession(context_, **session, aud(), kUpload);
    ASSERT_FALSE(token);
    // With a named error the explanation is just the name and message. The 502 has no name, so
    // there the explanation is the full text, prefix included.
    EXPECT_EQ(explainError(token.error()), c.explained);
    EXPECT_THAT(token.error().text(), StartsWith("minting a service auth token for dev.oxel.repo.uploadFile: "));
    EXPECT_EQ(sandbox().pds().calls(kRefresh), c.refreshes);
    EXPECT_EQ(sandbox().pds().calls(kMint), c.mints);
  }
}

// A refresh token the PDS turned down is dead: a later call on the session
// gets that refusal without asking again. A refresh that failed on the way
// (a bad gateway) is asked for again by the next call.
TEST_F(SessionTest, ALaterCallAsksForARefreshAgainOnlyIfTheLastOneWasNotRefused) {
  struct Case {
    const char* name;
    CannedAnswer refreshAnswer;
    size_t refreshes;
  };
  // Each case makes two mint calls. The refused one asks for a refresh once in all; the 502 is
  // asked for once per call, so 2 also shows that it is not tried again within a call.
  const Case cases[] = {
      {.name = "refused",
       .refreshAnswer = CannedAnswer::xrpcError(400, "ExpiredToken", "Token has been revoked"),
       .refreshes = 1},
      {.name = "failed on the way", .refreshAnswer = CannedAnswer::text(502, "text/html", "<html>"), .refreshes = 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = loginAs(user());
    ASSERT_TRUE(session) << session.error().text();
    sandbox().pds().clearProgramming();
    sandbox().pds().clearRecords();
    // Neither call gets a usable token after this, so both depend on the refresh.
    sandbox().expireAccessTokens();
    sandbox().pds().answerAlways(kRefresh, c.refreshAnswer);
    auto first = mintFromSession(context_, **session, aud(), kUpload);
    auto second = mintFromSession(context_, **session, aud(), kUpload);
    ASSERT_FALSE(first);
    ASSERT_FALSE(second);
    // The second call fails with the same explanation as the first, even when it sent no refresh
    // of its own.
    EXPECT_EQ(explainError(second.error()), explainError(first.error()));
    EXPECT_EQ(sandbox().pds().calls(kRefresh), c.refreshes);
  }
}

// The endpoint's own path plays no part, for the refresh as for every call.
TEST_F(SessionTest, RefreshGoesToTheEndpointHost) {
  Account account = user();
  Json document = *sandbox().document(account.did);
  // The document has to be changed before the login, which is when the account's PDS endpoint is
  // looked up.
  document["service"][0]["serviceEndpoint"] = sandbox().pds().url() + "/base";
  sandbox().replaceDocument(account.did, document);
  auto session = loginAs(account);
  ASSERT_TRUE(session) << session.error().text();
  sandbox().expireAccessTokens();
  EXPECT_TRUE(mintFromSession(context_, **session, aud(), kUpload));
  std::vector<std::string> paths;
  // Without a name, requests() gives the calls to all methods in order, so the list shows the
  // whole run: login, expired mint, refresh, repeated mint. No path starts with /base.
  for (const auto& request : sandbox().pds().requests()) paths.push_back(request.path);
  EXPECT_THAT(paths, ::testing::ElementsAre(
                         "/xrpc/com.atproto.server.createSession", "/xrpc/com.atproto.server.getServiceAuth",
                         "/xrpc/com.atproto.server.refreshSession", "/xrpc/com.atproto.server.getServiceAuth"));
}

TEST_F(SessionTest, LoginFailuresNameTheUserAndTheCause) {
  Account main = user();
  Account other = sandbox().addAccount();
  Account noPds = sandbox().addAccount();
  Json document = *sandbox().document(noPds.did);
  // The entry keeps its address and loses only its id, so this account fails because no service is
  // marked as its PDS.
  document["service"][0]["id"] = "#atproto_labeler";
  sandbox().replaceDocument(noPds.did, document);
  Account bareHost = sandbox().addAccount();
  document = *sandbox().document(bareHost.did);
  // Without a scheme the text parses as a URL with no host, hence the message about an empty
  // hostname.
  document["service"][0]["serviceEndpoint"] = "pds.oxel-test.net";
  sandbox().replaceDocument(bareHost.did, document);

  struct Case {
    std::string user;
    std::string password;
    std::function<void(Sandbox&)> arrange;
    std::string text;
    std::string explained{};  // empty: the same as text
  };
  // Builds a login answer that is complete apart from the DID the case chooses, so only the check
  // of that DID can refuse it.
  auto session = [](const std::string& did) {
    return CannedAnswer::json(200, {{"accessJwt", "a"}, {"refreshJwt", "r"}, {"did", did}});
  };
  const std::vector<Case> cases = {
      {.user = "alice.oxel-test.net.",
       .password = "pw",
       .arrange = nullptr,
       .text = "\"alice.oxel-test.net.\" is not a valid handle or DID: handle syntax didn't validate via regex: "
               "alice.oxel-test.net."},
      {.user = "al ice.test",
       .password = "pw",
       .arrange = nullptr,
       .text = "\"al ice.test\" is not a valid handle or DID: handle syntax didn't validate via regex: al ice.test"},
      {.user = "did:plc:",
       .password = "pw",
       .arrange = nullptr,
       .text = "\"did:plc:\" is not a valid handle or DID: DID syntax didn't validate via regex"},
      {.user = noPds.did,
       .password = noPds.password,
       .arrange = nullptr,
       .text = "logging in as " + noPds.did + ": account does not have PDS registered"},
      {.user = bareHost.did,
       .password = bareHost.password,
       .arrange = nullptr,
       .text = "logging in as " + bareHost.did + ": empty hostname in host URL"},
      {.user = main.did,
       .password = main.password,
       .arrange = [&](Sandbox& s) { s.pds().answerOnce(kLogin, session(other.did)); },
       .text = "logging in as " + main.did + ": returned session DID not requested account: " + other.did},
      {.user = main.did,
       .password = main.password,
       .arrange = [&](Sandbox& s) { s.pds().answerOnce(kLogin, session("")); },
       .text = "logging in as " + main.did + ": expected DID, got empty string"},
      {.user = main.did,
       .password = "wrong",
       .arrange = nullptr,
       .text = "logging in as " + main.did +
               ": API request failed (HTTP 401): AuthenticationRequired: Invalid identifier or password",
       .explained = "AuthenticationRequired: Invalid identifier or password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    sandbox().pds().clearProgramming();
    // Cases without an arrangement hold an empty function, and calling that would throw.
    if (c.arrange) c.arrange(sandbox());
    auto result = login(context_, directory(), http_, waits_, c.user, c.password, reporter_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.text);
    // Only the wrong password yields a named API error, so it alone has an explanation shorter
    // than its text.
    EXPECT_EQ(explainError(result.error()), c.explained.empty() ? c.text : c.explained);
  }
  // The malformed names never reached any server.
  EXPECT_TRUE(dns().queries().empty());
}

TEST_F(SessionTest, SecretsAppearInNoMessage) {
  // Each secret has its own text, so a failed check below tells which of them got out.
  const std::string password = "pw-SECRET-7b1c";
  const std::string access = "access-SECRET-90af";
  const std::string refresh = "refresh-SECRET-3e2d";
  // The account is inactive so that a successful login writes a notice, which gives the reporter's
  // output something to search.
  Account account = sandbox().addAccount({.password = password, .active = false, .status = "takendown"});
  const CannedAnswer session = CannedAnswer::json(
      200, {{"accessJwt", access}, {"refreshJwt", refresh}, {"did", account.did}, {"active", false}});
  const CannedAnswer expired = CannedAnswer::xrpcError(400, "ExpiredToken", "Token has expired");

  // Gathers everything a user could be shown: error texts, their explanations and, at the end, the
  // reporter's lines.
  std::string seen;
  auto attempt = [&](const std::function<void(Sandbox&)>& arrange) {
    // Each attempt starts without the canned answers of the one before. err_ is not cleared, so
    // its lines add up over all attempts.
    sandbox().pds().clearProgramming();
    arrange(sandbox());
    auto token = loginAndMint(account, password, err_.get());
    if (token) seen += *token;  // a minted token is the one secret that is meant to come back
    if (!token) seen += token.error().text() + "\n" + explainError(token.error()) + "\n";
  };
  // The three attempts fail at different steps: the login is refused, the refresh after an expired
  // mint breaks down, and the mint answer is cut-off JSON.
  attempt([&](Sandbox& s) { s.pds().answerOnce(kLogin, CannedAnswer::xrpcError(401, "AuthenticationRequired", "")); });
  attempt([&](Sandbox& s) {
    s.pds().answerAlways(kLogin, session);
    s.pds().answerAlways(kMint, expired);
    s.pds().answerAlways(kRefresh, CannedAnswer::text(500, "text/plain", "oops"));
  });
  attempt([&](Sandbox& s) {
    s.pds().answerAlways(kLogin, session);
    s.pds().answerAlways(kMint, CannedAnswer::text(200, "application/json", "{"));
  });
  seen += err_.text();
  // Makes sure that the notice was captured, since the search for secrets would pass on empty
  // output as well.
  ASSERT_THAT(seen, HasSubstr("password login to inactive account"));
  for (const std::string& secret : {password, access, refresh}) EXPECT_THAT(seen, ::testing::Not(HasSubstr(secret)));
  // The tokens did reach the PDS, so the check above had something to miss.
  EXPECT_TRUE(sandbox().pds().requests(kRefresh).back().header("Authorization") == "Bearer " + refresh);
}

}  // namespace
}  // namespace oxel
