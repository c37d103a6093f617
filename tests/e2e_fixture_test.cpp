// The leak check that every end-to-end run goes through must itself catch
// leaks, or every test built on it proves nothing.
#include <string>

#include <gtest/gtest.h>

#include "e2e.h"

namespace oxel {
namespace {

using testing::E2eTest;
using testing::ProcessResult;
using testing::ranCleanly;

// Adds nothing to E2eTest, which supplies sandbox(); it only gives this test a suite name of its
// own.
class E2eFixture : public E2eTest {};

TEST_F(E2eFixture, RanCleanlyCatchesSecretsAndOutputOfFailures) {
  const std::string password = sandbox().user().password;
  // Issued straight from the sandbox and passed to no run, yet a piece of it in the output must
  // still count as a leak.
  const std::string token =
      sandbox().serviceToken({sandbox().user().did, sandbox().instanceDid(), "dev.oxel.repo.pinFile", 0});
  struct Case {
    const char* name;
    ProcessResult result;
    bool clean;
  };
  // A secret on either stream fails the check whatever the exit code, and the first 40 characters
  // of a token are enough. A non-zero exit is fine in itself, but then standard output must be
  // empty.
  const Case cases[] = {
      {.name = "ordinary output",
       .result = {.exitCode = 0, .out = "bafkrei: content deleted\n", .err = ""},
       .clean = true},
      {.name = "ordinary failure",
       .result = {.exitCode = 1, .out = "", .err = "oxel: usage: oxel delete CID...\n"},
       .clean = true},
      {.name = "password on stderr",
       .result = {.exitCode = 1, .out = "", .err = "oxel: login " + password + "\n"},
       .clean = false},
      {.name = "password on stdout", .result = {.exitCode = 0, .out = password, .err = ""}, .clean = false},
      {.name = "a token never sent",
       .result = {.exitCode = 0, .out = "", .err = "Bearer " + token.substr(0, 40)},
       .clean = false},
      {.name = "stdout of a failure",
       .result = {.exitCode = 1, .out = "{}\n", .err = "oxel: pin: EOF\n"},
       .clean = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reduced to a bool so that a refusal by ranCleanly can be the expected outcome of a case
    // instead of failing this test.
    EXPECT_EQ(static_cast<bool>(ranCleanly(c.result, sandbox())), c.clean);
  }
}

}  // namespace
}  // namespace oxel
