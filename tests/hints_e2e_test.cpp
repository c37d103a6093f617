// The advice under an error line, as a user meets it: each mistake keeps its
// own error text on the "oxel:" line and gets one hint line after it.
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e.h"
#include "loopback_server.h"
#include "nsids.h"

namespace oxel {
namespace {

using testing::CannedAnswer;
using testing::E2eTest;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::withEnv;

using namespace testing::nsid;

// Splits on newlines. The newline that ends the text adds no empty element, so `lines.back()` is
// the last line that holds something to read; an empty text gives an empty vector.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class HintsE2e : public E2eTest {};

// One run of oxel and what it must print. `errorLine` is compared whole, while `hint` needs to be
// only a part of the last line, so a case can stop before text it doesn't care about:
// "OXEL_APP_PASSWORD_FILE" alone will do for the missing password. In `env`, `nullopt` marks a
// variable the run must go without.
struct HintCase {
  std::string what;
  std::vector<std::string> args;
  std::map<std::string, std::optional<std::string>> env;
  std::string errorLine;  // the last-but-one line of standard error, exactly
  std::string hint;       // the last line starts with "hint: " and holds this
};

// Reads the last two lines of standard error, so notices printed before them don't matter.
// Standard output must stay empty, since a failed command has no result to print.
void expectHint(const HintCase& c, const ProcessResult& result) {
  EXPECT_EQ(result.exitCode, 1) << c.what;
  EXPECT_EQ(result.out, "") << c.what;
  std::vector<std::string> lines = linesOf(result.err);
  // `size() - 2` is unsigned and would wrap round on fewer than two lines, so this has to stop the
  // function before the index below. It leaves only this function: a caller's loop goes on to its
  // next case.
  ASSERT_GE(lines.size(), 2u) << c.what << ": " << result.err;
  EXPECT_EQ(lines[lines.size() - 2], c.errorLine) << c.what;
  EXPECT_THAT(lines.back(), ::testing::StartsWith("hint: ")) << c.what;
  EXPECT_THAT(lines.back(), HasSubstr(c.hint)) << c.what << ": " << lines.back();
}

// These runs fail over their arguments or environment, so no answers are set up on the sandbox's
// servers. The file to upload does exist, which leaves the misspelt flag as the only mistake in
// that case.
TEST_F(HintsE2e, MistakesOnTheCommandLineGetAHint) {
  const std::string file = writeFile("photo.jpg", "bytes");
  const HintCase cases[] = {
      {.what = "a misspelt flag",
       .args = {"upload", "--tga", "x", file},
       .env = {},
       .errorLine = "oxel: flag provided but not defined: -tga",
       .hint = "did you mean --tag?"},
      {.what = "a password flag",
       .args = {"delete", "--password", "x", "bafkrei"},
       .env = {},
       .errorLine = "oxel: flag provided but not defined: -password",
       .hint = "the password is never a flag: set OXEL_APP_PASSWORD, or OXEL_APP_PASSWORD_FILE naming a file that "
               "holds it"},
      {.what = "no password",
       .args = {"delete", "bafkrei"},
       .env = {{"OXEL_APP_PASSWORD", std::nullopt}},
       .errorLine = "oxel: OXEL_APP_PASSWORD is required (an atproto app password; never a CLI flag)",
       .hint = "OXEL_APP_PASSWORD_FILE"},
      {.what = "a user that is no handle",
       .args = {"delete", "--user", "nobody", "bafkrei"},
       .env = {},
       .errorLine =
           "oxel: --user \"nobody\" is not a valid handle or DID: handle syntax didn't validate via regex: nobody",
       .hint = "a handle is a full domain name, such as alice.example.com"},
      {.what = "an init owner that is no handle",
       .args = {"init", "@alice.example.com"},
       .env = {},
       .errorLine =
           "oxel: \"@alice.example.com\" is not a valid handle or DID: handle syntax didn't validate via regex: "
           "@alice.example.com",
       .hint = "leave out the \"@\""},
      {.what = "a server with a port and no scheme",
       .args = {"delete", "--server", "127.0.0.1:1234", "bafkrei"},
       .env = {},
       .errorLine = "oxel: delete: parse \"127.0.0.1:1234\": first path segment in URL cannot contain colon",
       .hint = "--server \"127.0.0.1:1234\" has no scheme: write https://127.0.0.1:1234 (or http://127.0.0.1:1234"},
      {.what = "a bare host as server",
       .args = {"delete", "--server", "localhost", "bafkrei"},
       .env = {},
       .errorLine = "oxel: delete: empty hostname in host URL",
       .hint = "--server \"localhost\" has no scheme: write https://localhost"},
  };
  for (const HintCase& c : cases) expectHint(c, run(c.args, withEnv(c.env)));
}

// The hints quote the addresses and the DID of the sandbox, so the expected texts are put together
// from the values read here at run time.
TEST_F(HintsE2e, RefusalsFromTheServersGetAHint) {
  const std::string user = sandbox().user().did;
  const std::string pds = sandbox().pds().url();
  const std::string server = sandbox().instance().url();
  const std::string ref = writeFile("ref.json", R"({"$type":"dev.oxel.file","cid":{"$link":"bafkreiaaa"}})");
  struct Case {
    HintCase hint;
    std::string method;                 // of the instance, answered with:
    // Empty for the wrong password: the sandbox's PDS refuses that login itself, and the instance
    // needs no answer prepared.
    std::vector<CannedAnswer> answers;  // in this order
  };
  // The counts follow from the flags. `--retry 1` means one try and one more, so two 503 answers
  // are queued, with a Retry-After of 0 to keep the test from waiting. With `--max-wait 1m` the
  // 429 asks for 90 seconds, which the hint gives as 1m31s; that is past 1m0s, so oxel gives up at
  // once and a single answer is enough.
  const Case cases[] = {
      {.hint = {.what = "a wrong password",
                .args = {"delete", "bafkrei"},
                .env = {{"OXEL_APP_PASSWORD", "not-the-password"}},
                .errorLine = "oxel: AuthenticationRequired: Invalid identifier or password",
                .hint = "the PDS at " + pds + " refused the password of " + user + ": use an app password"},
       .method = kDelete,
       .answers = {}},
      {.hint = {.what = "a server that is no instance",
                .args = {"delete", "bafkrei"},
                .env = {},
                .errorLine = "oxel: delete: API request failed (HTTP 501)",
                .hint = "POST " + server + "/xrpc/" + kDelete +
                        " answered HTTP 501 with no oxel error: check that --server (" + server +
                        ") is an oxel instance"},
       .method = kDelete,
       .answers = {CannedAnswer::text(501, "text/html", "<h1>Not Implemented</h1>")}},
      {.hint = {.what = "retries that ran out",
                .args = {"pin", "--retry", "1", ref},
                .env = {},
                .errorLine = "oxel: ServiceUnavailable: down for maintenance",
                .hint = "gave up after 2 tries (--retry 1); the last answer was HTTP 503 from POST " + server +
                        "/xrpc/" + kPin},
       .method = kPin,
       .answers =
           {CannedAnswer::xrpcError(503, "ServiceUnavailable", "down for maintenance").withHeader("Retry-After", "0"),
            CannedAnswer::xrpcError(503, "ServiceUnavailable", "down for maintenance").withHeader("Retry-After", "0")}},
      {.hint = {.what = "a wait longer than oxel waits",
                .args = {"pin", "--max-wait", "1m", ref},
                .env = {},
                .errorLine = "oxel: RateLimitExceeded: slow down",
                .hint =
                    "the instance's rate limit is spent: it opens again in 1m31s, later than the 1m0s oxel waits at "
                    "most; not waited for: set --max-wait (or OXEL_MAX_WAIT) to 2m0s or more to wait it out, or try "
                    "again then"},
       .method = kPin,
       .answers = {CannedAnswer::xrpcError(429, "RateLimitExceeded", "slow down").withHeader("Retry-After", "90")}},
  };
  for (const Case& c : cases) {
    // The cases share one sandbox, and `kPin` and `kDelete` each serve two of them. An answer that
    // an earlier run left unused would otherwise be given to the next case.
    sandbox().instance().clearProgramming();
    for (const CannedAnswer& answer : c.answers) sandbox().instance().answerOnce(c.method, answer);
    expectHint(c.hint, run(c.hint.args, withEnv(c.hint.env)));
  }
}

// Text from a server reaches the hint line escaped, as it does the error line.
TEST_F(HintsE2e, HintsAreEscaped) {
  // The escape byte comes in through the value of `--server`, which the hint repeats twice: in
  // quotes and inside the URL it suggests. Both places must show the four characters \x1b instead
  // of the byte.
  ProcessResult result = run({"delete", "--server", "evil\x1b[31m", "bafkrei"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_THAT(result.err, Not(HasSubstr("\x1b")));
  EXPECT_THAT(result.err, HasSubstr("hint: --server \"evil\\x1b[31m\" has no scheme: write https://evil\\x1b[31m"));
}

// A login the PDS refuses by its rate limit is not tried again, whatever
// --retry says: another try could only cost another login against the
// limit. The hint names the limit and when it opens again, as the PDS stated.
class RateLimitedLoginE2e : public E2eTest {
 protected:
  testing::SandboxOptions sandboxOptions() const override {
    using namespace std::chrono_literals;
    // One login per 300 seconds: the first run of the test spends it and the second is refused.
    // The window is long enough not to open again in between, and it is what the hint prints as
    // "5m0s".
    return {.rateLimits = {.logins = testing::RateBudget{.calls = 1, .window = 300s}}};
  }
};

TEST_F(RateLimitedLoginE2e, FailsAtOnceWithTheLimitAndWhenItOpens) {
  const std::string ref = writeFile("ref.json", R"({"cid":{"$link":"bafkreiaaa"}})");
  // The answer to the first run, whose login succeeds. The second run fails while logging in,
  // before it gets as far as pinning.
  sandbox().instance().answerAlways(kPin, CannedAnswer::json(200, {{"state", "pinned"}}));
  // Has to hold before the rest means anything: if this login didn't go through, the budget may
  // not be spent and the next run would test something else.
  ASSERT_EQ(run({"pin", ref}).exitCode, 0);

  ProcessResult refused = run({"pin", "--retry", "5", ref});
  const std::string pds = sandbox().pds().url();
  // The run is already over, and `expectHint` reads neither `args` nor `env`, so both stay empty.
  // The expected hint breaks off before the time left, which varies and is matched on its own
  // below.
  expectHint({.what = "a login past the limit",
              .args = {},
              .env = {},
              .errorLine = "oxel: RateLimitExceeded: Rate Limit Exceeded",
              .hint = "the PDS at " + pds +
                      " refused the login by its rate limit of 1 per 5m0s: none are left until "
                      "it opens again in "},
             refused);
  // A second may tick over between the two logins, so the time left is either the full 5m0s or
  // 4m59s. The end of the pattern also makes this the last thing printed.
  EXPECT_THAT(refused.err, ::testing::ContainsRegex("opens again in (4m59s|5m0s); try again then\n$"));
  EXPECT_THAT(refused.err, Not(HasSubstr("retrying")));
  // One login from each run. Had `--retry 5` applied to the refused one, the PDS would have
  // counted more than two.
  EXPECT_EQ(sandbox().pds().calls(kLogin), 2u);
  EXPECT_EQ(sandbox().refusedCallCount(), 1u);
}

}  // namespace
}  // namespace oxel
