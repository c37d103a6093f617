// --retry and --idle-timeout against the local stack: which failures are
// tried again, how long the binary waits in between, what a retried upload
// sends, and how a request that goes silent ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/quote.h"
#include "cid.h"
#include "e2e.h"
#include "nsids.h"

namespace oxel {
namespace {

using testing::CannedAnswer;
using testing::E2eTest;
using testing::Fault;
using testing::ProcessResult;
using testing::withEnv;
using Clock = std::chrono::steady_clock;

using namespace testing::nsid;

// Standard error without the hint line that may follow the error line.
std::string withoutHint(const std::string& err) {
  // The match includes the newline before "hint: ", and hint + 1 keeps that newline, so the result
  // ends the way an error line without a hint does. That lets callers compare endings such as ":
  // connection refused\n" whether or not a hint followed.
  const std::size_t hint = err.rfind("\nhint: ");
  return hint == std::string::npos ? err : err.substr(0, hint + 1);
}

// Goes by the prefix at the start of a line, so the final error line, which lacks "warning: ", is
// not counted.
std::size_t warnings(const std::string& err) {
  std::size_t count = 0;
  for (const std::string& line : testing::outputLines(err)) count += line.starts_with("oxel: warning: ") ? 1 : 0;
  return count;
}

// Measured on the steady clock, so a change of the system time during a run cannot upset the
// bounds checked with it.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Fixture for runs of the binary against the sandbox's PDS and instance. It provides one file to
// upload and one reference to pin; tests that need other content write their own files.
class RetryE2e : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    content_ = testing::patterned(300000);
    file_ = writeFile("letters.txt", content_);
    // The argument of the pin cases: a JSON record that names its file by CID link.
    reference_ = writeFile("ref.json", R"({"cid":{"$link":"bafkreiaaa"}})");
  }
  // Lets several runs share one sandbox. Expected counts are per run, so the requests recorded for
  // an earlier run must go, and so must any answer or fault still programmed, or it would hit the
  // next run. Call it before arranging a case, never after.
  void reset() {
    for (testing::LoopbackServer* server : {&sandbox().pds(), &sandbox().instance()}) {
      server->clearProgramming();
      server->clearRecords();
    }
  }

  std::string content_;
  std::string file_;
  std::string reference_;
};

// Which answers are tried again, and how often each server is asked.
TEST_F(RetryE2e, PassingFailuresAreTriedAgainAndTheRestAreNot) {
  // One run of the command and what it must leave behind. Exit code and counts describe the whole
  // run, with every try included.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    int exitCode;
    std::size_t logins, mints, calls;  // calls: to the instance method the command makes
    std::size_t warnings;
    // Compared as a prefix. Most rows stop at "retrying in " because the back-off's wait varies
    // with the jitter. The "Retry-After: 2" row can spell out "2s", since the first back-off step
    // is at most 1 s and the server's longer wait wins.
    std::string firstWarning;  // when not empty
    // A lower bound a little under the expected wait: 1.8 for a wait of 2 s, 0.45 for the shortest
    // first step of 0.5 s. The default of 0 checks nothing, as elapsed time is not negative.
    double leastSeconds = 0;
  };
  // Returns a closure instead of programming the server at once: the table is built before the
  // loop calls reset(), which would wipe anything arranged that early. The answer is captured by
  // value, so it outlives the temporaries in the table.
  const auto instance = [this](const char* nsid, CannedAnswer answer) {
    return [this, nsid, answer] { sandbox().instance().answerOnce(nsid, answer); };
  };
  const auto pds = [this](const char* nsid, CannedAnswer answer) {
    return [this, nsid, answer] { sandbox().pds().answerOnce(nsid, answer); };
  };
  // The escape byte in the message checks quoting as well as retrying: the warning must show it as
  // the four characters \x1b, inside quotes and after the error name.
  const CannedAnswer busy = CannedAnswer::xrpcError(503, "NotReady", "try again\x1b[2J");
  // Used for the delete row, where even a server that asks for no wait must not get a second
  // request.
  const CannedAnswer busyNow = CannedAnswer::xrpcError(503, "NotReady", "").withHeader("Retry-After", "0");
  // Each programmed answer is given once, so a second try meets a working server. A try that fails
  // at the instance costs a mint and a call: "503 then success" ends with 1 login, 2 mints and 2
  // calls. A refused token ends the try before the instance is asked, hence 2 mints but 1 call. A
  // login answered 502 is repeated, while one answered 429 or 401 ends the run with no mint at
  // all.
  const Case cases[] = {
      {.name = "503 then success",
       .arrange = instance(kUpload, busy),
       .args = {"upload", "--retry", "2", file_},
       .exitCode = 0,
       .logins = 1,
       .mints = 2,
       .calls = 2,
       .warnings = 1,
       .firstWarning =
           "oxel: warning: dev.oxel.repo.uploadFile: 503 Service Unavailable: \"NotReady: try again\\x1b[2J\"; "
           "retrying in "},
      {.name = "503 without --retry",
       .arrange = instance(kUpload, busy),
       .args = {"upload", file_},
       .exitCode = 1,
       .logins = 1,
       .mints = 1,
       .calls = 1,
       .warnings = 0,
       .firstWarning = ""},
      {.name = "400",
       .arrange = instance(kUpload, CannedAnswer::xrpcError(400, "InvalidRequest", "no")),
       .args = {"upload", "--retry", "2", file_},
       .exitCode = 1,
       .logins = 1,
       .mints = 1,
       .calls = 1,
       .warnings = 0,
       .firstWarning = ""},
      {.name = "Retry-After: 2",
       .arrange = instance(kUpload, CannedAnswer::xrpcError(503, "NotReady", "").withHeader("Retry-After", "2")),
       .args = {"upload", "--retry", "1", file_},
       .exitCode = 0,
       .logins = 1,
       .mints = 2,
       .calls = 2,
       .warnings = 1,
       .firstWarning =
           "oxel: warning: dev.oxel.repo.uploadFile: 503 Service Unavailable: \"NotReady\"; retrying in 2s (attempt 2 "
           "of 2)",
       .leastSeconds = 1.8},
      {.name = "a token refused for a rate limit",
       .arrange = pds(kMint, CannedAnswer::xrpcError(429, "RateLimitExceeded", "").withHeader("Retry-After", "0")),
       .args = {"pin", "--retry", "1", reference_},
       .exitCode = 0,
       .logins = 1,
       .mints = 2,
       .calls = 1,
       .warnings = 1,
       .firstWarning =
           "oxel: warning: com.atproto.server.getServiceAuth: 429 Too Many Requests: \"RateLimitExceeded\"; retrying "
           "in ",
       // Retry-After: 0 never shortens the back-off's first step.
       .leastSeconds = 0.45},
      {.name = "pin 504",
       .arrange = instance(kPin, CannedAnswer::text(504, "text/html", "<html>gateway</html>")),
       .args = {"pin", "--retry", "1", reference_},
       .exitCode = 0,
       .logins = 1,
       .mints = 2,
       .calls = 2,
       .warnings = 1,
       .firstWarning = "oxel: warning: dev.oxel.repo.pinFile: 504 Gateway Timeout; retrying in "},
      {.name = "login 502",
       .arrange = pds(kLogin, CannedAnswer::text(502, "text/html", "<html>").withHeader("Retry-After", "0")),
       .args = {"pin", "--retry", "1", reference_},
       .exitCode = 0,
       .logins = 2,
       .mints = 1,
       .calls = 1,
       .warnings = 1,
       .firstWarning = "oxel: warning: com.atproto.server.createSession: 502 Bad Gateway; retrying in ",
       .leastSeconds = 0.45},
      {.name = "login rate-limited",
       .arrange = pds(kLogin, CannedAnswer::xrpcError(429, "RateLimitExceeded", "").withHeader("Retry-After", "0")),
       .args = {"pin", "--retry", "3", reference_},
       .exitCode = 1,
       .logins = 1,
       .mints = 0,
       .calls = 0,
       .warnings = 0,
       .firstWarning = ""},
      {.name = "login refused",
       .arrange = pds(kLogin, CannedAnswer::xrpcError(401, "AuthenticationRequired", "Invalid identifier or password")),
       .args = {"pin", "--retry", "3", reference_},
       .exitCode = 1,
       .logins = 1,
       .mints = 0,
       .calls = 0,
       .warnings = 0,
       .firstWarning = ""},
      {.name = "delete answered 503",
       .arrange = instance(kDelete, busyNow),
       .args = {"delete", "--retry", "3", "bafkreiaaa"},
       .exitCode = 1,
       .logins = 1,
       .mints = 1,
       .calls = 1,
       .warnings = 0,
       .firstWarning = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.arrange();
    // Process start-up falls inside the measured time. It can only lengthen it, so checking a
    // lower bound stays sound on a slow machine.
    const Clock::time_point started = Clock::now();
    ProcessResult r = run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(sandbox().pds().calls(kLogin), c.logins);
    EXPECT_EQ(sandbox().pds().calls(kMint), c.mints);
    // Maps the command to the instance method whose calls are counted. Anything but upload and pin
    // is taken for delete, so a row with another command needs a branch here.
    const char* method = c.args[0] == "upload" ? kUpload : c.args[0] == "pin" ? kPin : kDelete;
    EXPECT_EQ(sandbox().instance().calls(method), c.calls);
    EXPECT_EQ(warnings(r.err), c.warnings) << r.err;
    // The prefix must match at the very start of standard error, so nothing may be printed ahead
    // of the first warning.
    if (!c.firstWarning.empty()) {
      EXPECT_TRUE(r.err.starts_with(c.firstWarning)) << r.err;
    }
    EXPECT_GE(secondsSince(started), c.leastSeconds);
  }
}

// A connection reset half way through the body: the retry sends the file
// again from its first byte, with a token of its own, and the instance
// stores exactly the file.
TEST_F(RetryE2e, AnUploadCutOffMidBodyIsSentAgainFromItsFirstByte) {
  // 8 << 20 is 8388608 bytes, so the connection drops after 4194304 of them.
  const std::string content = testing::patterned(8 << 20);
  const std::string path = writeFile("big.bin", content);
  // The fault applies to one request only, which leaves the second try undisturbed.
  sandbox().instance().faultOnce(kUpload, Fault::disconnect(content.size() / 2));
  ProcessResult r = run({"upload", "--retry", "2", path});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The key is computed from the local content, so a stored file with bytes missing or repeated
  // would have a different CID.
  EXPECT_TRUE(sandbox().storedFile(testing::rawCid(content)));
  const std::vector<testing::RecordedRequest> uploads = sandbox().instance().requests(kUpload);
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_FALSE(uploads[0].bodyComplete);
  EXPECT_TRUE(uploads[1].bodyComplete);
  // Size and hash together rule out a resumed body: a retry that carried on from the middle would
  // send about half the size, and one that sent the wrong bytes would miss the hash.
  EXPECT_EQ(uploads[1].bodySize, content.size());
  EXPECT_EQ(uploads[1].bodySha256, testing::hexLower(testing::sha256(content)));
  EXPECT_NE(uploads[0].header("Authorization"), uploads[1].header("Authorization")) << "the token was reused";
  ASSERT_EQ(warnings(r.err), 1u) << r.err;
  EXPECT_TRUE(r.err.starts_with("oxel: warning: dev.oxel.repo.uploadFile: ")) << r.err;
  // --retry counts further tries, so 2 allows three tries in all and the first retry is attempt 2
  // of 3.
  EXPECT_NE(r.err.find("(attempt 2 of 3)\n"), std::string::npos) << r.err;
}

// A delete is tried again only when its request cannot have reached the
// instance: once it did, the claim may be gone although no answer came.
TEST_F(RetryE2e, ADeleteIsTriedAgainOnlyWhenItCannotHaveArrived) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> server;  // in place of the sandbox's instance
    // Counted at the sandbox's instance, so it stays 0 when the command is pointed at another
    // address, however often it tries.
    std::size_t deletes;
    std::size_t warnings;
    // The empty string of the first row matches every ending, so that row leaves the wording open.
    std::string errEnd;
  };
  // Both rows allow one retry and both fail. In the first the request is received, so one delete
  // and no warning is right. In the second the connection is refused before anything is sent, so
  // the retry is made and shows up as one warning.
  const Case cases[] = {
      {.name = "the instance hangs up after the request",
       .arrange = [&] { sandbox().instance().faultOnce(kDelete, Fault::disconnect()); },
       .server = std::nullopt,
       .deletes = 1,
       .warnings = 0,
       .errEnd = ""},
      {.name = "nothing listens at the instance's address",
       .arrange = [] {},
       .server = fmt::format("http://127.0.0.1:{}", testing::closedLoopbackPort()),
       .deletes = 0,
       .warnings = 1,
       .errEnd = ": connection refused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.arrange();
    // Only a row with a server of its own overrides OXEL_SERVER; the other uses the sandbox's
    // default environment.
    ProcessResult r = run({"delete", "--retry", "1", "bafkreiaaa"},
                          c.server ? withEnv({{"OXEL_SERVER", *c.server}}) : testing::ProcessOptions{});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(sandbox().instance().calls(kDelete), c.deletes);
    EXPECT_EQ(warnings(r.err), c.warnings) << r.err;
    const std::string err = withoutHint(r.err);
    EXPECT_TRUE(err.ends_with(c.errEnd)) << r.err;
    // Taking the last line skips the warning of the second row. A result of 0 from rfind means the
    // line begins with this text.
    EXPECT_EQ(testing::outputLines(err).back().rfind("oxel: delete: Post ", 0), 0u) << r.err;
  }
}

// An instance that takes the request and never answers: with an idle limit
// the request fails after about that long, and counts as a passing failure.
TEST_F(RetryE2e, AStalledAnswerEndsAtTheIdleTimeout) {
  // One run against a stalled instance. The number of pins is the number of tries, from which the
  // expected warnings and the time limit are derived.
  struct Case {
    std::vector<std::string> flags;
    std::size_t pins;
    double leastSeconds;
  };
  // The rows also cover both spellings, a value as its own argument and one after "=". With one
  // retry there are two stalls of 2 s and a back-off of at least 0.5 s between them, about 4.5 s
  // in all, which leaves slack above the 3.5 demanded.
  const Case cases[] = {
      {.flags = {"--idle-timeout", "2s"}, .pins = 1, .leastSeconds = 1.5},
      {.flags = {"--idle-timeout=2s", "--retry=1"}, .pins = 2, .leastSeconds = 3.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags.size());
    reset();
    // The fault stays in force for the whole run, so the retry stalls as well and the command ends
    // in failure.
    sandbox().instance().faultAlways(kPin, Fault::stall());
    std::vector<std::string> args = {"pin"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(reference_);
    const Clock::time_point started = Clock::now();
    ProcessResult r = run(args);
    const double took = secondsSince(started);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(sandbox().instance().calls(kPin), c.pins);
    // The first try is announced by no warning, so there is one fewer than there are tries.
    EXPECT_EQ(warnings(r.err), c.pins - 1) << r.err;
    EXPECT_TRUE(withoutHint(r.err).ends_with(": idle timeout: nothing sent or received for 2s\n")) << r.err;
    EXPECT_GE(took, c.leastSeconds);
    // A generous ceiling, 20 s for one try and 40 s for two. It is there to catch a run that the
    // idle limit did not end, not to measure the limit closely.
    EXPECT_LT(took, 20.0 * static_cast<double>(c.pins));
  }
}

// In a batch each entry has retries of its own, and a retry costs no login.
TEST_F(RetryE2e, EachBatchEntryIsTriedAgainOnItsOwn) {
  std::string manifest;
  std::vector<std::string> contents;
  // Writes one JSON object a line; the doubled braces are literal ones to fmt. The contents are
  // kept because the CIDs are computed from them after the run.
  for (int i = 0; i < 3; ++i) {
    contents.push_back(fmt::format("entry {}\n", i));
    manifest += fmt::format("{{\"file\":\"{}\"}}\n", writeFile(fmt::format("e{}.txt", i), contents.back()));
  }
  // The two answers queue up for the first two uploads. Entries go one after another here, so both
  // hit e0.txt and use up its two retries.
  sandbox().instance().answerOnce(kUpload, CannedAnswer::xrpcError(502, "", "").withHeader("Retry-After", "0"));
  sandbox().instance().answerOnce(kUpload, CannedAnswer::xrpcError(502, "", "").withHeader("Retry-After", "0"));
  ProcessResult r = run({"upload", "--retry", "2", "--batch", writeFile("manifest.jsonl", manifest)});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(testing::outputLines(r.out).size(), 3u) << r.out;
  for (const std::string& content : contents) EXPECT_TRUE(sandbox().storedFile(testing::rawCid(content)));
  EXPECT_EQ(sandbox().pds().calls(kLogin), 1u);
  // Three tries for the first entry and one for each of the other two. Retries shared by the batch
  // would also pass here; what counts is that the later entries still go through.
  EXPECT_EQ(sandbox().instance().calls(kUpload), 5u);
  // Writes the same content under the same name again, only to get the path that the warnings must
  // show.
  const std::string entry = writeFile("e0.txt", contents[0]);
  const std::vector<std::string> said = testing::outputLines(r.err);
  ASSERT_EQ(said.size(), 2u) << r.err;
  // Attempt 2 is the first line and attempt 3 the second, hence the index attempt - 2. Both must
  // name the same entry.
  for (int attempt : {2, 3}) {
    const std::string& line = said[static_cast<std::size_t>(attempt - 2)];
    EXPECT_TRUE(line.starts_with(
        fmt::format("oxel: warning: upload: {}: dev.oxel.repo.uploadFile: 502 Bad Gateway; retrying in ", entry)))
        << line;
    EXPECT_TRUE(line.ends_with(fmt::format(" (attempt {} of 3)", attempt))) << line;
  }
}

// Entries side by side retry on their own too: every failed try is made
// again with a token of its own, the warnings come out whole, and the
// records are those of a run without failures, in manifest order.
TEST_F(RetryE2e, EntriesSideBySideAreTriedAgainEachWithItsOwnToken) {
  std::string manifest;
  for (int i = 0; i < 8; ++i) {
    manifest +=
        fmt::format("{{\"file\":\"{}\"}}\n", writeFile(fmt::format("e{}.txt", i), fmt::format("entry {}\n", i)));
  }
  const std::string manifestFile = writeFile("manifest.jsonl", manifest);
  // A run without faults supplies the expected output, so the test need not spell out the records.
  // Both runs read the same manifest and therefore print the same paths.
  ProcessResult calm = run({"upload", "--batch", manifestFile});
  ASSERT_EQ(calm.exitCode, 0) << calm.err;
  // Drops the calm run's requests, so the counts below belong to the second run alone. It has to
  // come before the answers are programmed, because it clears those too.
  reset();

  sandbox().instance().answerOnce(kUpload, CannedAnswer::xrpcError(503, "", "").withHeader("Retry-After", "0"));
  sandbox().instance().answerOnce(kUpload, CannedAnswer::xrpcError(502, "", "").withHeader("Retry-After", "0"));
  sandbox().instance().answerOnce(kUpload, CannedAnswer::xrpcError(429, "", "").withHeader("Retry-After", "0"));
  // Enough tries for one entry to meet every fault, whichever entries they hit.
  ProcessResult r = run({"upload", "--jobs", "4", "--retry", "3", "--batch", manifestFile});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Equal text means equal order too, although four jobs may finish their entries in another
  // order.
  EXPECT_EQ(r.out, calm.out);
  EXPECT_EQ(warnings(r.err), 3u) << r.err;
  // Checks every line of standard error, so a warning torn or mixed with another one would leave a
  // line without this ending.
  for (const std::string& line : testing::outputLines(r.err)) EXPECT_TRUE(line.ends_with(" of 4)")) << line;
  EXPECT_EQ(sandbox().pds().calls(kLogin), 1u);
  // Eight entries and three failed tries make 11 tries, each with its own token and its own
  // upload, on a single login.
  EXPECT_EQ(sandbox().pds().calls(kMint), 11u);
  EXPECT_EQ(sandbox().instance().calls(kUpload), 11u);
}

// A file name is outside text like any other: in a retry warning it reaches
// the terminal escaped, one entry at a time or side by side.
TEST_F(RetryE2e, AFileNameInARetryWarningIsEscaped) {
  const std::string name = "evil\x1b]0;PWNED\x07\x1b[2J.bin";
  const std::string path = writeFile(name, "evil\n");
  // Built with the JSON library because the name holds control bytes, which a JSON string may
  // contain only in escaped form; pasting the path into a template would give an invalid manifest.
  const std::string manifest = writeFile("manifest.jsonl", nlohmann::json{{"file", path}}.dump() + "\n");
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(fmt::format("--jobs {}", jobs));
    reset();
    sandbox().instance().answerOnce(kUpload, CannedAnswer::xrpcError(503, "", ""));
    ProcessResult r = run({"upload", "--retry", "1", "--jobs", jobs, "--batch", manifest});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Looks for the raw escape and bell bytes anywhere in the output, not just in the warning.
    EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.starts_with(
        fmt::format("oxel: warning: upload: {}: dev.oxel.repo.uploadFile: 503 Service Unavailable; retrying in ",
                    escapeControls(path))))
        << r.err;
  }
}

// Values are checked before anything is sent: the PDS must have seen no request after each case.
// As nothing is ever recorded, the loop needs no reset().
TEST_F(RetryE2e, BadValuesAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
  };
  // One message serves the flag and the variable. It ends in a newline, so it is matched to the
  // end of the line. Since the pattern is a variable and not a constant, fmt needs fmt::runtime to
  // accept it.
  const std::string retry = "oxel: --retry/OXEL_RETRY \"{}\" must be a whole number of further tries, 0 to 100\n";
  // Ends where the parser's own explanation would begin, so that wording is left open.
  const std::string idle = "oxel: --idle-timeout/OXEL_IDLE_TIMEOUT \"{}\": not a duration: ";
  // The values -1 and 101 lie just outside the range 0 to 100. The idle limit needs a unit, so a
  // bare 2 is refused, and so is a negative duration.
  const Case cases[] = {
      {.args = {"pin", "--retry", "x", "ref.json"}, .env = {}, .err = fmt::format(fmt::runtime(retry), "x")},
      {.args = {"pin", "--retry", "-1", "ref.json"}, .env = {}, .err = fmt::format(fmt::runtime(retry), "-1")},
      {.args = {"delete", "--retry", "101", "bafkreiaaa"}, .env = {}, .err = fmt::format(fmt::runtime(retry), "101")},
      {.args = {"delete", "bafkreiaaa"}, .env = {{"OXEL_RETRY", "2x"}}, .err = fmt::format(fmt::runtime(retry), "2x")},
      {.args = {"upload", "--idle-timeout", "2", "f"}, .env = {}, .err = fmt::format(fmt::runtime(idle), "2")},
      {.args = {"upload", "f"}, .env = {{"OXEL_IDLE_TIMEOUT", "-1s"}}, .err = fmt::format(fmt::runtime(idle), "-1s")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    ProcessResult r = run(c.args, withEnv(c.env));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(testing::outputLines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(sandbox().pds().requests().size(), 0u);
  }
}

// A flag overrides a bad variable, as every flag overrides its variable.
TEST_F(RetryE2e, AFlagReplacesItsVariable) {
  // Neither variable holds a usable value, so success shows that a given flag keeps its variable
  // from being judged at all. The 0 is also the lowest value --retry takes.
  ProcessResult r = run({"pin", "--retry", "0", "--idle-timeout", "1m", reference_},
                        withEnv({{"OXEL_RETRY", "many"}, {"OXEL_IDLE_TIMEOUT", "long"}}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
}  // namespace oxel
