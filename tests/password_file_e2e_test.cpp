#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "e2e.h"
#include "nsids.h"

namespace oxel {
namespace {

using testing::CannedAnswer;
using testing::E2eTest;
using testing::ProcessResult;
using testing::withEnv;

using namespace testing::nsid;

class PasswordFileE2e : public E2eTest {
 protected:
  // Runs a delete with the password taken from the file only, readable by
  // its owner alone unless the test says otherwise.
  ProcessResult deleteWithPasswordFile(const std::string& path, mode_t mode = 0600) {
    chmod(path.c_str(), mode);
    return run({"delete", "bafkreiaaa"},
               withEnv({{"OXEL_APP_PASSWORD", std::nullopt}, {"OXEL_APP_PASSWORD_FILE", path}}));
  }
};

TEST_F(PasswordFileE2e, LogsInWithTheFirstLineOfTheFile) {
  const std::string password = sandbox().user().password;
  for (const std::string& content : {password + "\n", password + "\r\nsecond line\n", password}) {
    sandbox().instance().answerOnce(kDelete, CannedAnswer::json(200, {{"contentDeleted", true}}));
    ProcessResult r = deleteWithPasswordFile(writeFile("app-password", content));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "bafkreiaaa: content deleted (last claim released)\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(PasswordFileE2e, UnreadableFileFailsBeforeAnyRequestNamingVariableAndPath) {
  const std::string missing = writeFile("present", "") + ".missing";
  ProcessResult r = deleteWithPasswordFile(missing);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "oxel: OXEL_APP_PASSWORD_FILE \"" + missing + "\": open: no such file or directory\n");
  EXPECT_TRUE(sandbox().pds().requests().empty());
}

// A wrong password in the file fails at the login like a wrong variable does,
// and the file's content shows nowhere.
TEST_F(PasswordFileE2e, WrongPasswordIsRefusedWithoutShowingIt) {
  const std::string wrong = "wrong-pass-word-1234";
  ProcessResult r = deleteWithPasswordFile(writeFile("app-password", wrong + "\n"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.find(wrong), std::string::npos) << r.err;
  EXPECT_EQ(sandbox().pds().requests(kLogin).size(), 1u);
}

// As for a private key: a password others on the machine may read still
// works, with one warning line first.
TEST_F(PasswordFileE2e, WarnsOnceWhenGroupOrOthersMayReadTheFile) {
  const std::string path = writeFile("app-password", sandbox().user().password + "\n");
  struct Case {
    mode_t mode;
    const char* warning;
  };
  const Case cases[] = {{.mode = 0600, .warning = ""},
                        {.mode = 0400, .warning = ""},
                        {.mode = 0640, .warning = "0640"},
                        {.mode = 0604, .warning = "0604"},
                        {.mode = 0644, .warning = "0644"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    sandbox().instance().answerOnce(kDelete, CannedAnswer::json(200, {{"contentDeleted", true}}));
    ProcessResult r = deleteWithPasswordFile(path, c.mode);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "bafkreiaaa: content deleted (last claim released)\n");
    std::string warning = *c.warning == '\0'
                              ? ""
                              : "oxel: warning: OXEL_APP_PASSWORD_FILE \"" + path +
                                    "\" is readable by group or others (mode " + c.warning + "); chmod 600 it\n";
    EXPECT_EQ(r.err, warning);
  }
}

}  // namespace
}  // namespace oxel
