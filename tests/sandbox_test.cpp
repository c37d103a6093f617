/*
 * Checks the test suite's loopback directory, PDS and instance from a client's side, over real
 * HTTP, and then the same servers as the separate oxel-sandbox program. The in-process tests log
 * in at the PDS, trade the access token for a service token bound to one method, present that to
 * the instance, and compare the answer with what the servers recorded or stored. The program tests
 * read the printed variables up to "ready", act as a client, send SIGTERM and check the counts
 * printed afterwards. Request and connection counts are exact in many tests, so an extra login,
 * mint or client in a helper changes what they expect.
 */
#include "sandbox.h"
#include "nsids.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/sha.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "fake_clock.h"
#include "process.h"

namespace oxel::testing {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

using namespace testing::nsid;

// The raw-codec CID worked out apart from the sandbox's own code: a one-shot
// digest and base32 taken bit by bit.
std::string referenceRawCid(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // The fixed head of a CID: version 1, the raw codec 0x55, then the multihash code of SHA-256 and
  // its length, 0x20 = 32 bytes. Read five bits at a time these four bytes give 0, 5, 10, 17, 4,
  // 8, which is "afkrei", so with the "b" in front such CIDs start with "bafkrei".
  std::vector<unsigned char> cid = {0x01, 0x55, 0x12, 0x20};
  cid.insert(cid.end(), std::begin(digest), std::end(digest));
  const char* alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  // 4 + 32 bytes make 288 bits, which is 57 groups of five and 3 bits over; the loop therefore
  // runs 58 times and the result has 59 characters with its prefix.
  std::size_t bits = cid.size() * 8;
  // The multibase prefix that names lower-case base32 without padding; it is not part of the
  // encoded bits.
  std::string out = "b";
  for (std::size_t start = 0; start < bits; start += 5) {
    int value = 0;
    for (std::size_t bit = start; bit < start + 5; ++bit) {
      // Bits are taken from the most significant end of each byte. Past the last byte zeros are
      // shifted in, so the final group holds 3 real bits and 2 zeros.
      value = (value << 1) | (bit < bits ? (cid[bit / 8] >> (7 - bit % 8)) & 1 : 0);
    }
    out += alphabet[value];
  }
  return out;
}

// Deterministic filler for large bodies. The i / 7 term shifts the sequence along, so it repeats
// after 896 bytes and not after 256; a buffer-sized piece delivered twice or out of order is then
// likely to change the digest. Byte 7, for example, is (917 + 1) & 0xff = 150.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return bytes;
}

// Reads the raw bytes without newline translation. A file that cannot be opened reads as an empty
// string, so a caller that must tell the two apart checks for existence separately.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Decodes the middle part of a "header.payload.signature" token without checking the signature.
// For "aa.bb.cc" first is 2, and the substring starts at 3 with length 5 - 2 - 1 = 2, giving "bb".
// Bad base64 yields a null value and bad JSON a discarded one, neither of which throws here.
json payloadOf(const std::string& token) {
  std::size_t first = token.find('.');
  auto payload = base64UrlDecode(token.substr(first + 1, token.find('.', first + 1) - first - 1));
  return payload ? json::parse(*payload, nullptr, false) : json();
}

// Waits, within reason, for something that another thread brings about.
bool eventually(const std::function<bool()>& condition) {
  // The condition is tried before the first sleep, so something already true costs nothing; 2000
  // tries 5 ms apart give up after ten seconds or a little more.
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// What came back: status 0 when no answer came at all.
struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;
  // A plain multimap compares names by exact case, unlike HTTP itself, so lookups must spell a
  // header just as the server sends it, for example "Retry-After".
  std::multimap<std::string, std::string> headers;

  // Parses without exceptions: a body that is not JSON gives a discarded value.
  json parsed() const { return json::parse(body, nullptr, false); }
  // Needs a JSON object as body, because value() throws on anything else; an object without the
  // member gives an empty string, so a successful answer compares unequal to any error name.
  std::string error() const { return parsed().value("error", ""); }
};

// An HTTP error such as 401 is still a result and keeps its status. The empty Reply stands for a
// transport failure: a refused connection, a reset or a timeout.
Reply replyOf(const httplib::Result& result) {
  if (!result) return {};
  std::multimap<std::string, std::string> headers(result->headers.begin(), result->headers.end());
  return {result->status, result->get_header_value("Content-Type"), result->body, headers};
}

httplib::Headers bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

// A client writing to a server that hung up gets SIGPIPE unless it is
// blocked; any SIGPIPE raised meanwhile is taken before unblocking.
class BrokenPipesIgnored {
 public:
  BrokenPipesIgnored() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    // The mask belongs to the calling thread, and a SIGPIPE from a write goes to the thread that
    // wrote, so the guard has to live in the thread that uses the client. The old mask is kept for
    // the destructor.
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~BrokenPipesIgnored() {
    // A zero timeout makes sigtimedwait poll: it takes a pending SIGPIPE if there is one and
    // otherwise fails at once, which ends the loop.
    timespec now{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
    }
    // Puts back the mask found at construction instead of simply unblocking, so a caller that had
    // SIGPIPE blocked already keeps it blocked.
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t pipe_{}, previous_{};
};

// Gives each test a fresh sandbox with two accounts, so counts start from zero. The helpers build
// on each other: tokenFor() performs a login and then a mint, and remove() goes through
// tokenFor(). Calls through post(), get() and upload() use a client of their own and thus a new
// connection, which matters where connections are counted.
class SandboxTest : public ::testing::Test {
 protected:
  struct Session {
    std::string access;
    std::string refresh;
  };

  void SetUp() override {
    auto started = Sandbox::start({.accounts = 2});
    // A fatal failure in SetUp keeps the test body from running, so the tests may use sandbox_
    // without checking it.
    ASSERT_TRUE(started) << started.error().text();
    sandbox_ = std::move(*started);
  }

  Reply post(LoopbackServer& server, const std::string& nsid, const json& body, const std::string& token = "") {
    httplib::Client client(server.url());
    // An empty token leaves the Authorization header out altogether, which is how a call without
    // credentials is made.
    return replyOf(client.Post(targetPath(nsid), token.empty() ? httplib::Headers{} : bearer(token), body.dump(),
                               "application/json"));
  }

  Reply get(LoopbackServer& server, const std::string& nsid, const httplib::Params& params,
            const std::string& token = "") {
    httplib::Client client(server.url());
    return replyOf(client.Get(targetPath(nsid), params, token.empty() ? httplib::Headers{} : bearer(token)));
  }

  // A refused login is reported as a failed expectation but does not end the test; the members of
  // the session are then empty strings where the answer lacks them.
  Session login(const Account& account) {
    Reply reply = post(sandbox_->pds(), kLogin, {{"identifier", account.did}, {"password", account.password}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    json body = reply.parsed();
    return {body.value("accessJwt", ""), body.value("refreshJwt", "")};
  }

  // Returns the whole reply and expects nothing of it, so that tests can ask for tokens the PDS
  // should refuse. The default expiry is worked out anew at each call, ten minutes ahead.
  Reply requestToken(const std::string& access, const std::string& aud, const std::string& lxm,
                     std::int64_t exp = unixNow() + 600) {
    return get(sandbox_->pds(), kMint, {{"aud", aud}, {"exp", std::to_string(exp)}, {"lxm", lxm}}, access);
  }

  // The token is good for the one method named by lxm, so a test that uploads, pins and deletes
  // needs three of them. Each call adds one login and one mint to the PDS's counts.
  std::string tokenFor(const Account& account, const std::string& lxm) {
    Reply reply = requestToken(login(account).access, sandbox_->instanceDid(), lxm);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.parsed().value("token", "");
  }

  // The query is appended as it stands, so the caller does the percent-encoding. Unlike post(), an
  // empty token here still sends the header "Bearer " with nothing after it.
  Reply upload(const std::string& token, const std::string& bytes, const std::string& query = "",
               bool chunked = false) {
    httplib::Client client(sandbox_->instance().url());
    std::string path = targetPath(kUpload) + (query.empty() ? "" : "?" + query);
    if (!chunked) return replyOf(client.Post(path, bearer(token), bytes, "text/plain"));
    // A content provider without a length makes httplib use chunked transfer encoding, so the
    // server learns the size only at the end.
    return replyOf(client.Post(
        path, bearer(token),
        [&](std::size_t, httplib::DataSink& sink) {
          // All of the body goes out in a single call of the provider, in pieces of 1000 bytes;
          // min() keeps the last one inside the string. 307207 bytes make 307 full pieces and one
          // of 207. For an empty body the loop does nothing and done() alone ends the stream.
          for (std::size_t at = 0; at < bytes.size(); at += 1000)
            sink.write(bytes.data() + at, std::min<std::size_t>(1000, bytes.size() - at));
          sink.done();
          return true;
        },
        "text/plain"));
  }

  Reply remove(const Account& account, const std::string& cid) {
    return post(sandbox_->instance(), kDelete, {{"cid", cid}}, tokenFor(account, kDelete));
  }

  std::unique_ptr<Sandbox> sandbox_;
};

// Ties both computations to one known constant. Without it, referenceRawCid could be wrong in the
// same way as rawCid and the other tests would still agree.
TEST(Cid, OfTheEmptyInputIsTheWellKnownOne) {
  EXPECT_EQ(rawCid(""), "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku");
  EXPECT_EQ(referenceRawCid(""), "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku");
}

TEST_F(SandboxTest, UploadAnswersTheCidOfExactlyTheBytesReceived) {
  struct Case {
    const char* name;
    std::string bytes;
    bool chunked;
  };
  // Each content is sent with a length and chunked, since the server finds the end of the body
  // differently in the two. 300 KiB + 7 is a multiple neither of 1000 nor of a power-of-two
  // buffer, so the last piece is a partial one.
  const Case cases[] = {
      {.name = "empty", .bytes = "", .chunked = false},
      {.name = "empty, chunked", .bytes = "", .chunked = true},
      {.name = "hello world", .bytes = "hello world", .chunked = false},
      {.name = "hello world, chunked", .bytes = "hello world", .chunked = true},
      {.name = "many reads", .bytes = patterned(300 * 1024 + 7), .chunked = false},
      {.name = "many chunks", .bytes = patterned(300 * 1024 + 7), .chunked = true},
  };
  std::string token = tokenFor(sandbox_->user(), kUpload);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = upload(token, c.bytes, "", c.chunked);
    ASSERT_EQ(reply.status, 200) << reply.body;
    json blob = reply.parsed()["blob"];
    std::string cid = blob["ref"]["$link"];
    EXPECT_EQ(cid, referenceRawCid(c.bytes));
    EXPECT_EQ(blob["size"], c.bytes.size());
    EXPECT_EQ(blob["mimeType"], "text/plain");
    EXPECT_EQ(blob["$type"], "blob");
    std::optional<StoredFile> stored = sandbox_->storedFile(cid);
    ASSERT_TRUE(stored);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 300 KiB.
    EXPECT_TRUE(readFile(stored->path) == c.bytes);
    EXPECT_EQ(reply.parsed()["ipfsRoot"]["$link"], stored->ipfsRoot);
  }
}

TEST_F(SandboxTest, RoundTripLoginUploadPinDelete) {
  Account user = sandbox_->user();
  // The space is sent as %20: the record keeps the query as sent, while paramValues() gives it
  // back decoded, and both are checked at the end.
  Reply uploaded = upload(tokenFor(user, kUpload), "hello world", "tag=a&tag=b%20c");
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  std::string cid = uploaded.parsed()["blob"]["ref"]["$link"];
  EXPECT_EQ(cid, referenceRawCid("hello world"));
  std::string ipfsRoot = uploaded.parsed()["ipfsRoot"]["$link"];
  // This prefix comes from the codec byte 0x70 (dag-pb) where cid has 0x55, so the root cannot be
  // just the raw CID handed back a second time.
  EXPECT_TRUE(ipfsRoot.starts_with("bafybei")) << ipfsRoot;

  json record = {{"$type", "dev.oxel.file"}, {"cid", {{"$link", cid}}}, {"ipfsRoot", {{"$link", ipfsRoot}}}};
  Reply pinned = post(sandbox_->instance(), kPin, {{"file", record}}, tokenFor(user, kPin));
  ASSERT_EQ(pinned.status, 200) << pinned.body;
  EXPECT_EQ(pinned.parsed()["state"], "pinned");
  EXPECT_EQ(pinned.parsed()["ipfsRoot"]["$link"], ipfsRoot);

  // The path has to be taken before the delete, because afterwards storedFile() has nothing to
  // return for this CID.
  std::string path = sandbox_->storedFile(cid)->path;
  Reply deleted = remove(user, cid);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.parsed()["contentDeleted"], true);
  EXPECT_FALSE(sandbox_->storedFile(cid));
  EXPECT_FALSE(std::filesystem::exists(path));

  // Upload, pin and delete took one token each, and tokenFor() logs in for each of them: three
  // logins and three mints.
  EXPECT_EQ(sandbox_->pds().calls(kLogin), 3u);
  EXPECT_EQ(sandbox_->pds().calls(kMint), 3u);
  std::vector<RecordedRequest> uploads = sandbox_->instance().requests(kUpload);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].query, "tag=a&tag=b%20c");
  EXPECT_THAT(uploads[0].paramValues("tag"), ElementsAre("a", "b c"));
}

// A scripted pin still checks its token, answers in turn, and then the
// instance answers as ever (here: content it does not hold stays queued).
TEST_F(SandboxTest, ScriptedPinsAnswerInTurnThenAsEver) {
  Account user = sandbox_->user();
  // Two statuses are scripted and three valid pins follow, so the third shows the instance's own
  // answer.
  sandbox_->scriptPins("bafkscripted", {{{"state", "pinning"}}, {{"state", "failed"}}});
  json request = {{"file", {{"cid", {{"$link", "bafkscripted"}}}}}};
  // A token for the upload method is refused, and the refusal must not use up a scripted status:
  // otherwise the list of states below would begin with "failed".
  EXPECT_EQ(post(sandbox_->instance(), kPin, request, tokenFor(user, kUpload)).status, 401);
  std::vector<std::string> states;
  for (int i = 0; i < 3; ++i) {
    Reply pinned = post(sandbox_->instance(), kPin, request, tokenFor(user, kPin));
    ASSERT_EQ(pinned.status, 200) << pinned.body;
    states.push_back(pinned.parsed()["state"]);
  }
  EXPECT_THAT(states, ElementsAre("pinning", "failed", "queued"));
}

TEST_F(SandboxTest, InstanceRefusesEveryTokenItShouldNot) {
  Account user = sandbox_->user();
  std::string access = login(user).access;
  std::string aud = sandbox_->instanceDid();
  // Mints at the PDS with the same login for any audience and method, and gives an empty string
  // when the PDS refuses.
  auto minted = [&](const std::string& forAud, const std::string& lxm) {
    return requestToken(access, forAud, lxm).parsed().value("token", "");
  };
  std::string good = minted(aud, kUpload);
  // The good token's claims under a header that asks for no signature at all.
  std::string claimsPart = good.substr(good.find('.'), good.rfind('.') - good.find('.') + 1);
  // claimsPart runs from the first dot to the last, both included: from "h.p.s" it takes ".p.".
  // Behind the new header this makes a token of three parts whose signature is empty.
  std::string unsignedToken = base64UrlEncode(R"({"typ":"JWT","alg":"none"})") + claimsPart;
  struct Case {
    const char* name;
    std::string token;
    const char* error;
  };
  // The expired and unknown-issuer tokens come from serviceToken() because the PDS would not mint
  // them: it refuses a past expiry and mints for the account logged in. For the altered signature
  // the last two characters become "AA", or "BB" if they were "AA" already, so the text differs
  // from the good token whatever it ended in.
  const Case cases[] = {
      {.name = "no token", .token = "", .error = "AuthMissing"},
      {.name = "the PDS access token", .token = access, .error = "BadJwtAudience"},
      {.name = "another audience",
       .token = minted("did:plc:someotherserviceabcdefg", kUpload),
       .error = "BadJwtAudience"},
      {.name = "another method", .token = minted(aud, kPin), .error = "BadJwtLexiconMethod"},
      {.name = "expired",
       .token = sandbox_->serviceToken({user.did, aud, kUpload, unixNow() - 5}),
       .error = "JwtExpired"},
      {.name = "signature altered",
       .token = good.substr(0, good.size() - 2) + (good.ends_with("AA") ? "BB" : "AA"),
       .error = "BadJwtSignature"},
      {.name = "unsigned", .token = unsignedToken, .error = "BadJwtSignature"},
      {.name = "unknown issuer",
       .token = sandbox_->serviceToken({"did:plc:nobodyatallhere234567", aud, kUpload, unixNow() + 60}),
       .error = "BadJwtIssuer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Client client(sandbox_->instance().url());
    // Leaves the header out for the first case, where upload() would send one without a token in
    // it.
    httplib::Headers headers = c.token.empty() ? httplib::Headers{} : bearer(c.token);
    Reply reply = replyOf(client.Post(targetPath(kUpload), headers, "refused bytes", "text/plain"));
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.contentType, "application/json");
    EXPECT_EQ(reply.error(), c.error) << reply.body;
  }
  // Has to be checked before the upload below, which stores the same bytes. That upload then shows
  // that the token was the reason for the refusals, not the content.
  EXPECT_FALSE(sandbox_->storedFile(referenceRawCid("refused bytes")));
  EXPECT_EQ(upload(good, "refused bytes").status, 200);
}

TEST_F(SandboxTest, ExpiredAccessTokenIsRefreshedOnceAndTheOldRefreshTokenIsSpent) {
  Session session = login(sandbox_->user());
  // Affects the tokens handed out so far: the access token obtained by the refresh below is
  // accepted again.
  sandbox_->expireAccessTokens();

  Reply expired = requestToken(session.access, sandbox_->instanceDid(), kUpload);
  // The PDS answers an expired access token with 400 and not 401, so a client has to go by the
  // error name to know that a refresh will help.
  EXPECT_EQ(expired.status, 400);
  EXPECT_EQ(expired.contentType, "application/json");
  EXPECT_EQ(expired.parsed(), json({{"error", "ExpiredToken"}, {"message", "Token has expired"}}));

  httplib::Client pds(sandbox_->pds().url());
  // The refresh token travels in the Authorization header, where other calls carry the access
  // token, and the body is empty.
  Reply refreshed = replyOf(pds.Post(targetPath(kRefresh), bearer(session.refresh), "", ""));
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  std::string access = refreshed.parsed().value("accessJwt", "");
  EXPECT_EQ(requestToken(access, sandbox_->instanceDid(), kUpload).status, 200);

  // The first refresh used this token up, so a second attempt fails the way an expired one does.
  // The access token sent after it is refused under another name, InvalidToken, because it is of
  // the wrong kind.
  Reply again = replyOf(pds.Post(targetPath(kRefresh), bearer(session.refresh), "", ""));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.error(), "ExpiredToken");
  Reply withAccess = replyOf(pds.Post(targetPath(kRefresh), bearer(access), "", ""));
  EXPECT_EQ(withAccess.error(), "InvalidToken");
}

TEST_F(SandboxTest, ServiceTokenCarriesWhatWasAskedFor) {
  Account user = sandbox_->user();
  std::string access = login(user).access;
  std::int64_t exp = unixNow() + 600;
  Reply reply = requestToken(access, sandbox_->instanceDid(), kPin, exp);
  ASSERT_EQ(reply.status, 200) << reply.body;
  json claims = payloadOf(reply.parsed().value("token", ""));
  EXPECT_EQ(claims["iss"], user.did);
  EXPECT_EQ(claims["aud"], sandbox_->instanceDid());
  EXPECT_EQ(claims["lxm"], kPin);
  EXPECT_EQ(claims["exp"], exp);
  EXPECT_TRUE(claims.contains("iat") && claims.contains("jti"));

  // One expiry just past and one two hours ahead: the PDS bounds the lifetime on both sides, and
  // the 600 seconds used above lie in between.
  for (std::int64_t refused : {unixNow() - 1, unixNow() + 2 * 3600}) {
    EXPECT_EQ(requestToken(access, sandbox_->instanceDid(), kPin, refused).error(), "BadExpiration") << refused;
  }
  // Only services named by a DID get tokens, as at a real PDS.
  EXPECT_EQ(requestToken(access, "oxel.example.com", kPin).error(), "InvalidRequest");
  EXPECT_EQ(requestToken("", sandbox_->instanceDid(), kPin).status, 401);
}

TEST_F(SandboxTest, CreateSessionChecksIdentifierAndPassword) {
  Account user = sandbox_->user();
  // The accounts of SetUp have no handle, and a login with one of them reports "handle.invalid";
  // this one is needed for the login by name.
  Account named = sandbox_->addAccount({.handle = "alice.test"});
  Account resting = sandbox_->addAccount({.active = false, .status = "deactivated"});
  struct Case {
    const char* name;
    std::string identifier;
    std::string password;
    int status;
    json expected;  // members the answer must have
  };
  // A wrong password, another account's password and an unknown DID must all get this same answer,
  // so that it does not tell whether the account exists.
  const json refusal = {{"error", "AuthenticationRequired"}, {"message", "Invalid identifier or password"}};
  const Case cases[] = {
      {.name = "by DID",
       .identifier = user.did,
       .password = user.password,
       .status = 200,
       .expected = {{"did", user.did}, {"handle", "handle.invalid"}}},
      {.name = "wrong password",
       .identifier = user.did,
       .password = user.password + "x",
       .status = 401,
       .expected = refusal},
      {.name = "another account's password",
       .identifier = user.did,
       .password = named.password,
       .status = 401,
       .expected = refusal},
      {.name = "unknown DID",
       .identifier = "did:plc:unknownunknownunknown2",
       .password = user.password,
       .status = 401,
       .expected = refusal},
      {.name = "by handle in capitals",
       .identifier = "ALICE.test",
       .password = named.password,
       .status = 200,
       .expected = {{"did", named.did}, {"handle", "alice.test"}}},
      {.name = "inactive account",
       .identifier = resting.did,
       .password = resting.password,
       .status = 200,
       .expected = {{"active", false}, {"status", "deactivated"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = post(sandbox_->pds(), kLogin, {{"identifier", c.identifier}, {"password", c.password}});
    EXPECT_EQ(reply.status, c.status);
    json body = reply.parsed();
    // Compares just the members listed for the case, so tokens and other members that vary from
    // run to run do not matter.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(body[key], value) << key;
  }
  // A request without a password must not open a session either.
  EXPECT_FALSE(post(sandbox_->pds(), kLogin, {{"identifier", user.did}}).parsed().contains("accessJwt"));
}

TEST_F(SandboxTest, DeleteTellsWhetherTheLastClaimWent) {
  std::vector<Account> users = sandbox_->accounts();
  // Added after the list was taken, so the loop below uploads for the first two accounts and this
  // one has no claim on the file.
  Account third = sandbox_->addAccount();
  std::string cid;
  for (const Account& user : users) {
    Reply reply = upload(tokenFor(user, kUpload), "shared content");
    ASSERT_EQ(reply.status, 200);
    cid = reply.parsed()["blob"]["ref"]["$link"];
  }
  EXPECT_THAT(sandbox_->storedFile(cid)->claimants, UnorderedElementsAre(users[0].did, users[1].did));
  std::string path = sandbox_->storedFile(cid)->path;

  // The order matters. An account without a claim gets FileNotFound though the content exists; the
  // first claimant's delete drops a claim and leaves the bytes; repeating it finds nothing left to
  // delete; the last claimant's delete removes the file from disk.
  EXPECT_EQ(remove(third, cid).error(), "FileNotFound");
  EXPECT_EQ(remove(users[0], cid).parsed(), json({{"contentDeleted", false}}));
  EXPECT_EQ(readFile(path), "shared content");
  EXPECT_EQ(remove(users[0], cid).error(), "FileNotFound");
  EXPECT_EQ(remove(users[1], cid).parsed(), json({{"contentDeleted", true}}));
  EXPECT_FALSE(std::filesystem::exists(path));

  // A well-formed CID that was never stored and a string that is no CID are told apart by the
  // error name.
  Reply unknown = remove(users[0], referenceRawCid("never uploaded"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.error(), "FileNotFound");
  EXPECT_EQ(remove(users[0], "not a cid").error(), "InvalidCid");
}

TEST_F(SandboxTest, CannedAnswersComeBeforeTheBuiltInOnes) {
  Account user = sandbox_->user();
  std::string access = login(user).access;
  json put = {{"repo", user.did},
              {"collection", "dev.oxel.server"},
              {"rkey", "12D3KooWabc"},
              {"record", {{"$type", "dev.oxel.server"}, {"accounts", {user.did}}}}};
  // Meant for one request: the first put meets this answer and the second, identical one reaches
  // the PDS's own handler.
  sandbox_->pds().answerOnce(kPutRecord,
                             CannedAnswer::xrpcError(400, "InvalidRecord", "Lexicon not found: dev.oxel.server"));

  Reply first = post(sandbox_->pds(), kPutRecord, put, access);
  EXPECT_EQ(first.status, 400);
  EXPECT_EQ(first.parsed(), json({{"error", "InvalidRecord"}, {"message", "Lexicon not found: dev.oxel.server"}}));
  Reply second = post(sandbox_->pds(), kPutRecord, put, access);
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.parsed()["uri"], "at://" + user.did + "/dev.oxel.server/12D3KooWabc");
  // Requests met by a canned answer are recorded like others, hence two calls and a readable body
  // for the first one.
  EXPECT_EQ(sandbox_->pds().calls(kPutRecord), 2u);
  EXPECT_EQ(sandbox_->pds().requests(kPutRecord)[0].json(), put);
  Reply stored = get(sandbox_->pds(), "com.atproto.repo.getRecord",
                     {{"repo", user.did}, {"collection", "dev.oxel.server"}, {"rkey", "12D3KooWabc"}});
  EXPECT_EQ(stored.parsed()["value"], put["record"]);

  // A standing answer wins even over the token check, and keeps winning.
  sandbox_->instance().answerAlways(
      kUpload, CannedAnswer::text(502, "text/html", "<html>Bad Gateway</html>").withHeader("Retry-After", "7"));
  for (int i = 0; i < 2; ++i) {
    Reply reply = upload("", patterned(100000));
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.contentType, "text/html");
    EXPECT_EQ(reply.body, "<html>Bad Gateway</html>");
    EXPECT_EQ(reply.headers.count("Retry-After"), 1u);
  }
  // The canned answer did not cut the request short: the body was read and counted to its end.
  EXPECT_EQ(sandbox_->instance().requests(kUpload).back().bodySize, 100000u);

  // Removes the standing answer, after which a request without a token meets the token check
  // again.
  sandbox_->instance().clearProgramming();
  EXPECT_EQ(upload("", "x").error(), "AuthMissing");
}

TEST_F(SandboxTest, RecordsRequestsAndConnections) {
  Account user = sandbox_->user();
  std::string token = tokenFor(user, kUpload);
  httplib::Client client(sandbox_->instance().url());
  // Keeps the connection open between the two uploads, so they must count as one. The token came
  // from the PDS and adds nothing to the instance's count.
  client.set_keep_alive(true);
  // One byte over the limit for kept bodies, the smallest size for which the record holds a length
  // and a digest but no bytes.
  std::string big = patterned(RecordedRequest::kKeptBodyLimit + 1);
  httplib::Headers headers = bearer(token);
  headers.emplace("X-Probe", "one");
  ASSERT_EQ(replyOf(client.Post(targetPath(kUpload) + "?tag=x", headers, "small", "text/plain")).status, 200);
  ASSERT_EQ(replyOf(client.Post(targetPath(kUpload), headers, big, "application/octet-stream")).status, 200);
  EXPECT_EQ(sandbox_->instance().connections(), 1u);
  httplib::Client another(sandbox_->instance().url());
  // A path that nothing serves is recorded as well, which makes it the third request.
  EXPECT_EQ(replyOf(another.Get("/nothing/here")).status, 404);
  EXPECT_EQ(sandbox_->instance().connections(), 2u);

  std::vector<RecordedRequest> seen = sandbox_->instance().requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/xrpc/dev.oxel.repo.uploadFile");
  EXPECT_EQ(seen[0].query, "tag=x");
  // Sent as "X-Probe": lookups in a record ignore case, unlike those in Reply::headers.
  EXPECT_EQ(seen[0].header("x-probe"), "one");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + token);
  // The client sent no such header, and a record must show nothing that was added on the server's
  // side.
  EXPECT_EQ(seen[0].header("REMOTE_ADDR"), "");
  EXPECT_EQ(seen[0].body, "small");
  EXPECT_TRUE(seen[0].bodyKept && seen[0].bodyComplete);

  EXPECT_EQ(seen[1].header("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(seen[1].bodyKept);
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].bodySize, big.size());
  EXPECT_EQ(seen[1].bodySha256, hexLower(sha256(big)));
  EXPECT_EQ(seen[2].method, "GET");

  sandbox_->instance().clearRecords();
  EXPECT_EQ(sandbox_->instance().calls(kUpload), 0u);
}

TEST_F(SandboxTest, DisconnectFaultDropsAnUploadMidBody) {
  // upload() writes from this thread, so the guard has to be set up here, before the server hangs
  // up.
  BrokenPipesIgnored pipes;
  std::string token = tokenFor(sandbox_->user(), kUpload);
  sandbox_->instance().faultOnce(kUpload, Fault::disconnect(64 * 1024));
  // 8 MiB against a cut after 64 KiB leaves the client still sending when the connection is reset.
  std::string bytes = patterned(8 << 20);
  EXPECT_EQ(upload(token, bytes).status, 0);

  std::vector<RecordedRequest> seen = sandbox_->instance().requests(kUpload);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].bodyComplete);
  // A lower bound, because the server may have read past the mark by the time it cuts; the next
  // check keeps it short of the whole body.
  EXPECT_GE(seen[0].bodySize, 64u * 1024);
  EXPECT_LT(seen[0].bodySize, bytes.size());
  EXPECT_FALSE(sandbox_->storedFile(referenceRawCid(bytes)));
  // One-shot: the next upload is served as usual.
  EXPECT_EQ(upload(token, bytes).status, 200);
}

TEST_F(SandboxTest, StallFaultAnswersNothingWhileOthersAreServed) {
  Account user = sandbox_->user();
  sandbox_->pds().faultOnce(kLogin, Fault::stall());
  Reply stalled;
  // Differs from the 0 that stands for no answer, so the final check also proves that the thread's
  // call returned.
  stalled.status = -1;
  std::thread client([&] {
    httplib::Client pds(sandbox_->pds().url());
    // Long enough that the call ends because the server hangs up and not because the client loses
    // patience.
    pds.set_read_timeout(std::chrono::seconds(60));
    stalled = replyOf(pds.Post(targetPath(kLogin), json({{"identifier", user.did}, {"password", user.password}}).dump(),
                               "application/json"));
  });
  // The fault meets whichever login comes first. Waiting until the thread's request is recorded
  // makes sure that it takes the fault and that the login below is served.
  ASSERT_TRUE(eventually([&] { return sandbox_->pds().calls(kLogin) == 1; }));
  EXPECT_FALSE(login(user).access.empty());

  // Stopping hangs up on the stalled client rather than waiting for it.
  sandbox_->pds().stop();
  // The join comes before stalled is read, since the other thread writes it.
  client.join();
  EXPECT_EQ(stalled.status, 0);
}

TEST_F(SandboxTest, DirectoryServesDocumentsThatDeclareNoHandleByDefault) {
  Account user = sandbox_->user();
  Account named = sandbox_->addAccount({.handle = "alice.test"});
  httplib::Client plc(sandbox_->plc().url());

  json document = replyOf(plc.Get("/" + user.did)).parsed();
  EXPECT_EQ(document["id"], user.did);
  EXPECT_EQ(document["alsoKnownAs"], json::array());
  // Put together as text because the PDS's port, and with it the URL, differs from run to run.
  EXPECT_EQ(document["service"], json::parse(R"([{"id": "#atproto_pds", "type": "AtprotoPersonalDataServer",
                                                  "serviceEndpoint": ")" +
                                             sandbox_->pds().url() + "\"}]"));
  EXPECT_EQ(document["verificationMethod"][0]["controller"], user.did);

  EXPECT_EQ(replyOf(plc.Get("/" + named.did)).parsed()["alsoKnownAs"], json::array({"at://alice.test"}));
  EXPECT_EQ(replyOf(plc.Get("/did:plc:unknownunknownunknown2")).status, 404);
  EXPECT_EQ(replyOf(plc.Get("/alice.test")).status, 404);

  json replaced = {{"id", "did:plc:somebodyelse"}, {"service", json::array()}};
  // The directory hands out the replacement as given, even though its id is not the DID it is
  // served under.
  sandbox_->replaceDocument(user.did, replaced);
  EXPECT_EQ(replyOf(plc.Get("/" + user.did)).parsed(), replaced);
}

// The variables the sandbox program prints before "ready"; an error when it
// ends first or prints anything else.
Result<std::map<std::string, std::string>> printedEnvironment(ChildProcess& process) {
  std::map<std::string, std::string> env;
  for (;;) {
    // The limit applies to each line; running out of time and the end of the output both come back
    // as no line.
    std::optional<std::string> line = process.readLine(std::chrono::seconds(30));
    if (!line) return fail("the sandbox program ended or went quiet before it was ready");
    if (*line == "ready") return env;
    // Splits at the first equals sign, so a value may contain further ones.
    const std::size_t equals = line->find('=');
    if (equals == std::string::npos) return fail("not a variable: " + *line);
    env[line->substr(0, equals)] = line->substr(equals + 1);
  }
}

TEST(SandboxProgram, PrintsItsEnvironmentServesAndStopsOnSigterm) {
  ChildProcess process({OXEL_SANDBOX_BINARY, "--accounts", "2"}, {.fullEnvironment = true});
  auto printed = printedEnvironment(process);
  ASSERT_TRUE(printed) << printed.error().text();
  std::map<std::string, std::string>& env = *printed;
  // Numbering of the other accounts starts at 2, as the first is OXEL_USER. In the loop env[name]
  // creates an empty entry for a missing variable, so one check covers both missing and empty.
  for (const char* name : {"OXEL_SERVER", "OXEL_AUD", "OXEL_USER", "OXEL_APP_PASSWORD", "OXEL_PLC_URL",
                           "SANDBOX_USER_2", "SANDBOX_APP_PASSWORD_2"}) {
    EXPECT_FALSE(env[name].empty()) << name;
  }
  EXPECT_TRUE(env["OXEL_SERVER"].starts_with("http://127.0.0.1:"));

  httplib::Client plc(env["OXEL_PLC_URL"]);
  json document = replyOf(plc.Get("/" + env["OXEL_USER"])).parsed();
  httplib::Client pds(document["service"][0].value("serviceEndpoint", ""));
  json login = {{"identifier", env["OXEL_USER"]}, {"password", env["OXEL_APP_PASSWORD"]}};
  EXPECT_EQ(replyOf(pds.Post(targetPath(kLogin), login.dump(), "application/json")).status, 200);

  process.signal(SIGTERM);
  // The lines up to "ready" were read already, so out holds just the counts. They come as plc,
  // pds, instance, and a server that was never called still prints its connections line.
  ProcessResult stopped = process.finish();
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  // What the servers saw comes after the signal, for counting a client's connections.
  EXPECT_EQ(stopped.out,
            "plc connections 1\n"
            "plc GET /" +
                env["OXEL_USER"] +
                " 1\n"
                "pds connections 1\n"
                "pds POST /xrpc/com.atproto.server.createSession 1\n"
                "instance connections 0\n");
}

// A batch of 64 entries side by side opens a connection to each server per
// entry at once. While the sandbox is too busy to take them (here: stopped),
// the kernel must hold every one of them in the listen queue; a short queue
// drops the rest, and a client that gave up on them saw its batch fail.
TEST(SandboxProgram, HoldsABurstOfConnectionsWhileItCannotTakeThem) {
  ChildProcess process({OXEL_SANDBOX_BINARY}, {.fullEnvironment = true});
  auto printed = printedEnvironment(process);
  ASSERT_TRUE(printed) << printed.error().text();
  const std::string server = (*printed)["OXEL_SERVER"];
  sockaddr_in at{};
  at.sin_family = AF_INET;
  // The URL ends with the port, so everything after its last colon is the number.
  at.sin_port = htons(static_cast<std::uint16_t>(std::stoi(server.substr(server.rfind(':') + 1))));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  // A stopped process accepts nothing, yet the kernel goes on completing handshakes for its
  // listening socket as long as the queue has room.
  process.signal(SIGSTOP);
  constexpr std::size_t kBurst = 130;  // two per entry at the widest --jobs, and some
  std::vector<UniqueFd> clients;
  std::vector<pollfd> waiting;
  for (std::size_t i = 0; i < kBurst; ++i) {
    // Non-blocking, so that connect() returns at once with EINPROGRESS and a single thread can
    // have all 130 handshakes under way together.
    clients.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(clients.back().valid());
    int made = connect(clients.back().get(), reinterpret_cast<const sockaddr*>(&at), sizeof at);
    ASSERT_TRUE(made == 0 || errno == EINPROGRESS);
    waiting.push_back({clients.back().get(), POLLOUT, 0});
  }
  std::size_t connected = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (connected < kBurst && std::chrono::steady_clock::now() < deadline) {
    poll(waiting.data(), waiting.size(), 100);
    // Counted afresh in each round, as poll() rewrites revents for every socket. The comparison
    // with exactly POLLOUT leaves out a failed connection, which reports an error or hang-up flag
    // too.
    connected = 0;
    for (const pollfd& client : waiting) connected += client.revents == POLLOUT ? 1 : 0;
  }
  // Comes before the expectation and the SIGTERM: a stopped process would not act on SIGTERM until
  // it is continued.
  process.signal(SIGCONT);
  EXPECT_EQ(connected, kBurst);
  clients.clear();
  process.signal(SIGTERM);
  EXPECT_EQ(process.finish().exitCode, 0);
}

// Faults asked for on the command line meet the next requests for their
// method, one each and in order, so that retries can be tried by hand.
TEST(SandboxProgram, FaultsFromTheCommandLineComeFirst) {
  // Three faults for two methods: the first mint gets 429, the first pin a reset, the second pin
  // 503. The "/0" adds a Retry-After of zero seconds, so the answers ask for no wait.
  ChildProcess process({OXEL_SANDBOX_BINARY, "--fault", "dev.oxel.repo.pinFile=hangup,503/0", "--fault",
                        "com.atproto.server.getServiceAuth=429/0"},
                       {.fullEnvironment = true});
  auto printed = printedEnvironment(process);
  ASSERT_TRUE(printed) << printed.error().text();
  ProcessOptions options;
  options.env.insert(printed->begin(), printed->end());
  TempDir files;
  ProcessResult pin =
      runOxel({"pin", "--retry", "3", files.write("ref.json", R"({"cid":{"$link":"bafkreiaaa"}})")}, options);
  EXPECT_EQ(pin.exitCode, 0) << pin.err;
  EXPECT_THAT(pin.err, HasSubstr("com.atproto.server.getServiceAuth: 429 Too Many Requests"));
  EXPECT_THAT(pin.err, HasSubstr("dev.oxel.repo.pinFile: 503 Service Unavailable"));
  process.signal(SIGTERM);
  ProcessResult stopped = process.finish();
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  // Four mints are the refused one and one for each of the three pins; the pins are the reset one,
  // the 503 and the one that succeeded.
  EXPECT_THAT(stopped.out, HasSubstr("pds GET /xrpc/com.atproto.server.getServiceAuth 4\n"));
  EXPECT_THAT(stopped.out, HasSubstr("instance POST /xrpc/dev.oxel.repo.pinFile 3\n"));
}

// Pins scripted on the command line answer before the instance does, so
// that pin --wait can be tried by hand.
TEST(SandboxProgram, ScriptedPinsFromTheCommandLineComeFirst) {
  // The first pin answers "queued" with nextAttemptIn 1 and the second "pinned", so a client that
  // waits makes exactly the two requests counted at the end.
  ChildProcess process({OXEL_SANDBOX_BINARY, "--pin-script", "bafkreiaaa=queued/1,pinned"}, {.fullEnvironment = true});
  auto printed = printedEnvironment(process);
  ASSERT_TRUE(printed) << printed.error().text();
  ProcessOptions options;
  options.env.insert(printed->begin(), printed->end());
  TempDir files;
  ProcessResult pin = runOxel({"pin", "--wait", files.write("ref.json", R"({"cid":{"$link":"bafkreiaaa"}})")}, options);
  EXPECT_EQ(pin.exitCode, 0) << pin.err;
  EXPECT_EQ(pin.out, "{\n  \"state\": \"pinned\"\n}\n");
  EXPECT_EQ(pin.err, "oxel: pin: 1 record: 1 pinned\n");
  process.signal(SIGTERM);
  ProcessResult stopped = process.finish();
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_THAT(stopped.out, HasSubstr("instance POST /xrpc/dev.oxel.repo.pinFile 2\n"));
}

TEST(SandboxProgram, RefusesBadArguments) {
  // Every list here fails in parseArguments. In "503," the loop goes on to start = 4, the length
  // of the list, and meets an empty last item, which is no number; "50/" and "hangup@" leave an
  // empty number in the same way. 200 is outside the accepted 400 to 599, "=503" and "/1" lack the
  // part before the sign, and a switch that comes last has no value to read.
  const std::vector<std::string> cases[] = {
      {"--accounts", "0"},
      {"--fault", "dev.oxel.repo.pinFile"},
      {"--fault", "=503"},
      {"--fault", "dev.oxel.repo.pinFile=200"},
      {"--fault", "dev.oxel.repo.pinFile=503/x"},
      {"--fault", "dev.oxel.repo.pinFile=503,"},
      {"--fault", "dev.oxel.repo.pinFile=hangup@"},
      {"--fault"},
      {"--rate-limit", "0"},
      {"--rate-limit", "50/0"},
      {"--rate-limit", "50/"},
      {"--login-limit", "thirty"},
      {"--login-limit"},
      {"--pin-script", "bafkreiaaa"},
      {"--pin-script", "=queued"},
      {"--pin-script", "bafkreiaaa=queued/x"},
      {"--pin-script", "bafkreiaaa=queued,"},
      {"--pin-script", "bafkreiaaa=/1"},
  };
  for (const std::vector<std::string>& args : cases) {
    std::vector<std::string> argv = {OXEL_SANDBOX_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // The program complains before it starts any server, so it ends by itself, with the usage on
    // standard error and nothing on standard output.
    ProcessResult result = runProcess(argv);
    EXPECT_EQ(result.exitCode, 1) << ::testing::PrintToString(args);
    EXPECT_THAT(result.err, HasSubstr("usage: oxel-sandbox"));
    EXPECT_EQ(result.out, "");
  }
}

// Through the delaying proxies every exchange waits out the delay once each
// way, and the bytes arrive whole and in order.
TEST(DelayingSandbox, AnExchangeCostsTwiceTheDelayAndKeepsEveryByte) {
  using namespace std::chrono_literals;
  auto started = Sandbox::start({.delay = 100ms});
  ASSERT_TRUE(started) << started.error().text();
  Sandbox& sandbox = **started;
  const std::string server = sandbox.env().at("OXEL_SERVER");
  // The environment must name the delaying proxy; a client pointed at the instance itself would
  // not be delayed.
  ASSERT_NE(server, sandbox.instance().url());
  // Signed by the sandbox directly, which saves a login and a mint.
  const std::string token = sandbox.serviceToken(
      {.iss = sandbox.user().did, .aud = sandbox.instanceDid(), .lxm = kUpload, .exp = unixNow() + 600});
  const std::string bytes = patterned(2 * 1024 * 1024 + 3);
  httplib::Client client(server);
  client.set_keep_alive(true);
  // Both rounds use one kept-alive connection, so the second shows that the delay applies to each
  // exchange and not just to a new connection.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto before = std::chrono::steady_clock::now();
    Reply reply = replyOf(client.Post(targetPath(kUpload), bearer(token), bytes, "application/octet-stream"));
    auto took = std::chrono::steady_clock::now() - before;
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.parsed()["blob"]["ref"]["$link"], referenceRawCid(bytes));
    EXPECT_GE(took, 200ms);
  }
  // Two uploads over one client connection must reach the instance over one connection too, so
  // counts taken behind the proxy still tell how many the client opened.
  EXPECT_EQ(sandbox.instance().connections(), 1u);
}

// Charged for, a new connection's handshake costs a round trip more, as it
// would over the network the delay stands for.
TEST(DelayingSandbox, AChargedConnectCostsTheFirstExchangeARoundTripMore) {
  using namespace std::chrono_literals;
  auto started = Sandbox::start({.delay = 100ms, .connectsCost = true});
  ASSERT_TRUE(started) << started.error().text();
  httplib::Client client((*started)->env().at("OXEL_PLC_URL"));
  // Without this the second request would open a new connection and be charged again, and the two
  // times would tell nothing apart.
  client.set_keep_alive(true);
  const std::string document = "/" + (*started)->user().did;
  std::vector<std::chrono::steady_clock::duration> took;
  for (int round = 0; round < 2; ++round) {
    auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(replyOf(client.Get(document)).status, 200);
    took.push_back(std::chrono::steady_clock::now() - before);
  }
  // Lower bounds alone, which a busy machine only adds to.
  EXPECT_GE(took[0], 400ms);
  // The first exchange waits 200 ms for the connection and 200 ms for its own way there and back;
  // on the kept connection just the latter remains.
  EXPECT_GE(took[1], 200ms);
}

// The sandbox PDS's rate limits on a clock the test drives: a window opens
// again when the test moves the clock past it, not after a sleep.
class RateLimitedSandbox : public ::testing::Test {
 protected:
  // Called by each test with its own limits, in place of a SetUp. The sandbox keeps time by
  // clock_, so windows move when the test advances it.
  void start(const RateLimitOptions& limits) {
    auto started = Sandbox::start({.accounts = 2, .rateLimits = limits, .clock = &clock_});
    ASSERT_TRUE(started) << started.error().text();
    sandbox_ = std::move(*started);
  }

  // Hands back the reply unchecked, as a refusal is one of the results the tests look for.
  Reply login(const Account& account) {
    httplib::Client client(sandbox_->pds().url());
    json body = {{"identifier", account.did}, {"password", account.password}};
    return replyOf(client.Post(targetPath(kLogin), body.dump(), "application/json"));
  }
  // A mint without a token: refused for that, unless the rate limit refuses first.
  Reply mint() {
    httplib::Client client(sandbox_->pds().url());
    return replyOf(client.Get(targetPath(kMint)));
  }

  // "limit remaining policy", and the reset as seconds from now.
  static std::string stated(const Reply& reply) {
    auto header = [&](const char* name) {
      auto it = reply.headers.find(name);
      // The dash makes a missing header visible in the comparison as something other than an empty
      // value.
      return it == reply.headers.end() ? std::string("-") : it->second;
    };
    return header("RateLimit-Limit") + " " + header("RateLimit-Remaining") + " " + header("RateLimit-Policy");
  }
  static double resetIn(const Reply& reply) {
    auto it = reply.headers.find("RateLimit-Reset");
    // The header holds a point in Unix time, so the current time is subtracted. Both are whole
    // seconds read at different moments, hence the tolerance of 1 in the checks; -1 marks a
    // missing header.
    return it == reply.headers.end() ? -1 : static_cast<double>(std::stoll(it->second) - unixNow());
  }

  // Declared before sandbox_ so that it is destroyed after it: the sandbox holds a pointer to this
  // clock.
  FakeClock clock_;
  std::unique_ptr<Sandbox> sandbox_;
};

TEST_F(RateLimitedSandbox, StatesTheBudgetOnEveryAnswerAndRefusesPastItUntilTheWindowOpens) {
  using namespace std::chrono_literals;
  start({.calls = RateBudget{.calls = 3, .window = 10s}});
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    Reply reply = mint();
    seen.push_back(std::to_string(reply.status) + " " + stated(reply));
  }
  // Calls refused for their missing token use up the budget all the same: 2, 1 and 0 remain after
  // the first three, and the fourth gets 429 before its token is looked at.
  EXPECT_THAT(seen, ElementsAre("401 3 2 3;w=10", "401 3 1 3;w=10", "401 3 0 3;w=10", "429 3 0 3;w=10"));

  clock_.advance(4s);
  Reply refused = mint();
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.parsed(), json({{"error", "RateLimitExceeded"}, {"message", "Rate Limit Exceeded"}}));
  // The window of 10 s began with the first call and the clock has moved 4 s, which leaves 6.
  EXPECT_EQ(refused.headers.find("Retry-After")->second, "6");
  EXPECT_NEAR(resetIn(refused), 6, 1);
  EXPECT_EQ(sandbox_->refusedCallCount(), 2u);
  EXPECT_EQ(sandbox_->refusedCalls(), (std::map<std::string, std::size_t>{{"GET /xrpc/" + std::string(kMint), 2}}));

  // 4 s + 6 s lands exactly on the end of the window, which counts as open again; the refused
  // calls in between did not extend it.
  clock_.advance(6s);
  Reply open = mint();
  EXPECT_EQ(open.status, 401) << open.body;
  EXPECT_EQ(stated(open), "3 2 3;w=10");
  EXPECT_NEAR(resetIn(open), 10, 1);
  EXPECT_EQ(sandbox_->refusedCallCount(), 2u);
}

TEST_F(RateLimitedSandbox, CountsLoginsPerAccountOnTopOfTheCalls) {
  using namespace std::chrono_literals;
  start({.calls = RateBudget{.calls = 100, .window = 300s}, .logins = RateBudget{.calls = 2, .window = 300s}});
  const std::vector<Account> accounts = sandbox_->accounts();
  // A login's answer states the tighter of its budgets.
  EXPECT_EQ(login(accounts[0]).status, 200);
  Reply second = login(accounts[0]);
  EXPECT_EQ(second.status, 200);
  // One account has used both of its logins while 98 of 100 calls remain, so the login budget is
  // the tighter one and is the one stated.
  EXPECT_EQ(stated(second), "2 0 2;w=300");
  Reply refused = login(accounts[0]);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.error(), "RateLimitExceeded");
  EXPECT_EQ(stated(refused), "2 0 2;w=300");
  EXPECT_NEAR(resetIn(refused), 300, 1);

  Reply other = login(accounts[1]);
  EXPECT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(stated(other), "2 1 2;w=300");
  // A mint counts against the calls alone. It is the fifth after four logins, so 95 remain: the
  // refused login was charged to this budget as well.
  EXPECT_EQ(stated(mint()), "100 95 100;w=300");
  EXPECT_EQ(sandbox_->refusedCalls(), (std::map<std::string, std::size_t>{{"POST /xrpc/" + std::string(kLogin), 1}}));

  clock_.advance(300s);
  EXPECT_EQ(login(accounts[0]).status, 200);
}

TEST(SandboxProgram, TakesRateLimitsFromTheCommandLineAndCountsTheRefusals) {
  // The login limit names no seconds and gets the default window, which shows below as "1;w=300";
  // the other one sets its own as 10.
  ChildProcess process({OXEL_SANDBOX_BINARY, "--rate-limit", "50/10", "--login-limit", "1"}, {.fullEnvironment = true});
  auto printed = printedEnvironment(process);
  ASSERT_TRUE(printed) << printed.error().text();
  std::map<std::string, std::string>& env = *printed;
  httplib::Client plc(env["OXEL_PLC_URL"]);
  json document = replyOf(plc.Get("/" + env["OXEL_USER"])).parsed();
  httplib::Client pds(document["service"][0].value("serviceEndpoint", ""));
  json body = {{"identifier", env["OXEL_USER"]}, {"password", env["OXEL_APP_PASSWORD"]}};
  Reply first = replyOf(pds.Post(targetPath(kLogin), body.dump(), "application/json"));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.headers.find("RateLimit-Policy")->second, "1;w=300");
  EXPECT_EQ(replyOf(pds.Post(targetPath(kLogin), body.dump(), "application/json")).status, 429);
  Reply mint = replyOf(pds.Get(targetPath(kMint)));
  EXPECT_EQ(mint.headers.find("RateLimit-Policy")->second, "50;w=10");
  // The accepted login, the refused one and this mint make three calls within one window: 50 - 3 =
  // 47.
  EXPECT_EQ(mint.headers.find("RateLimit-Remaining")->second, "47");

  process.signal(SIGTERM);
  ProcessResult stopped = process.finish();
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  // The leading newline ties the total to the start of a line, and the breakdown by path must
  // follow directly after it.
  EXPECT_THAT(stopped.out, HasSubstr("\npds refused 1\npds refused POST /xrpc/com.atproto.server.createSession 1\n"));
}

}  // namespace
}  // namespace oxel::testing
