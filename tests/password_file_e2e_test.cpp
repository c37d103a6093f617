#include <string>

#include <gtest/gtest.h>

#include "e2e.h"

namespace oxel {
namespace {

using testing::CannedAnswer;
using testing::E2eTest;
using testing::ProcessResult;
using testing::withEnv;

constexpr const char* kDelete = "dev.oxel.repo.deleteFile";
constexpr const char* kLogin = "com.atproto.server.createSession";

class PasswordFileE2e : public E2eTest {
 protected:
  // Runs a delete with the password taken from the file only.
  ProcessResult deleteWithPasswordFile(const std::string& path) {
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

}  // namespace
}  // namespace oxel
