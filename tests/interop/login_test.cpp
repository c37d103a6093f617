/*
 * Checks password login from the outside, by uploading a small file and looking at the exit code,
 * the two output streams and the PDS's call counters. The accounts differ in what the PDS does
 * with them: alice has two working passwords, dora is deactivated, and rita's login needs a token
 * refresh on the way.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "cid.h"
#include "interop.h"

namespace oxel::testing {
namespace {

using Calls = std::map<std::string, int>;

class InteropLogin : public InteropTest {
 protected:
  // Uploads a small file of its own, so that each run has something new.
  ProcessResult upload(const std::string& user, const std::string& password, const std::string& content) {
    return run({"upload", writeFile("login.txt", content)}, user, password);
  }
};

struct PasswordCase {
  const char* name;
  std::string password;
  int exitCode;
  std::string errorLine;  // the "oxel:" line of standard error; empty: none expected
  std::string hint;       // what the hint line after it holds; empty: no hint expected
};

TEST_F(InteropLogin, PasswordsAsThePdsJudgesThem) {
  const InteropAccount& alice = stack().account("alice");
  const PasswordCase cases[] = {
      {"app password", alice.appPassword, 0, "", ""},
      {"account password", alice.password, 0, "", ""},
      {"wrong password", "not-" + alice.appPassword, 1, "oxel: AuthenticationRequired: Invalid identifier or password",
       "use an app password"},
  };
  // The checks in the loop are EXPECTs, so one failing case does not hide the ones after it; the
  // trace names the case.
  for (const PasswordCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult result = upload(alice.did, c.password, std::string("login with ") + c.name + "\n");
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    if (c.hint.empty()) {
      // A login that works leaves standard error empty, or with nothing but newlines.
      EXPECT_EQ(lastLine(result.err), "");
    } else {
      // The hint has to follow the error line directly, and as the last line it must name both the
      // remedy and the account's DID.
      EXPECT_NE(result.err.find(c.errorLine + "\nhint: "), std::string::npos) << result.err;
      EXPECT_NE(lastLine(result.err).find(c.hint), std::string::npos) << result.err;
      EXPECT_NE(lastLine(result.err).find(alice.did), std::string::npos) << result.err;
    }
    if (c.exitCode != 0) {
      EXPECT_EQ(result.out, "");
    }
  }
}

TEST_F(InteropLogin, DeactivatedAccountGetsOneNoticeAndGoesOn) {
  const InteropAccount& dora = stack().account("dora");
  ProcessResult result = upload(dora.did, dora.password, "from a deactivated account\n");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // Matches one whole line, from its start to its newline, so that the fields checked below must
  // stand on the notice itself and not elsewhere in the log.
  const std::regex notice("(^|\\n)[^\\n]*INFO[^\\n]*password login to inactive account[^\\n]*\\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(result.err, match, notice)) << result.err;
  std::string line = match.str();
  EXPECT_NE(line.find("status=deactivated"), std::string::npos) << line;
  EXPECT_NE(line.find("username=" + dora.did), std::string::npos) << line;
  // suffix() is what follows the first matching line; a repeated notice would be found there.
  EXPECT_EQ(match.suffix().str().find("inactive account"), std::string::npos) << "the notice came twice";
}

TEST_F(InteropLogin, ExpiredAccessTokenIsRefreshedOnceThroughThePds) {
  const InteropAccount& rita = stack().account("rita");
  std::string content = "after a refresh\n";
  ProcessResult result = upload(rita.did, rita.password, content);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  auto stored = stack().storedFile(rawCid(content));
  ASSERT_TRUE(stored.has_value() && stored->is_object());
  // The whole map is compared, so a second login, a second refresh or a call to some further
  // method fails the test as well.
  EXPECT_EQ(pdsCallsSinceStart(), (Calls{{"com.atproto.server.createSession", 1},
                                         {"com.atproto.server.refreshSession", 1},
                                         {"com.atproto.server.getServiceAuth", 2}}));
}

}  // namespace
}  // namespace oxel::testing
