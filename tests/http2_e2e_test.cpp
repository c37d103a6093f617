// Batches through a TLS front that speaks HTTP/2, as a real deployment puts
// one before its servers: entries side by side share one connection per
// host instead of opening one each, and the instance's connection is opened
// while the login goes on.
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cid.h"
#include "e2e.h"
#include "nsids.h"
#include "sandbox.h"

namespace oxel {
namespace {

using namespace testing::nsid;
using testing::CannedAnswer;
using testing::Fault;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RecordedRequest;
using testing::Sandbox;

// The request a run sends ahead of its calls to open the instance's connection.
constexpr const char* kHealthCheck = "/xrpc/_health";

// A manifest of `count` small files of distinct content, written below `files`.
std::string manifestOf(const testing::TempDir& files, int count) {
  std::string manifest;
  for (int i = 1; i <= count; ++i) {
    std::string path = files.write(fmt::format("f{}.bin", i), fmt::format("entry {} through the front\n", i));
    manifest += fmt::format("{{\"file\": \"{}\"}}\n", path);
  }
  return manifest;
}

TEST(Http2E2e, ABatchOfEightJobsSharesOneConnectionPerHost) {
  auto sandbox = Sandbox::start({.http2Front = true});
  ASSERT_TRUE(sandbox) << sandbox.error().text();
  testing::TempDir files;
  ProcessOptions options;
  options.env = testing::sandboxEnv(**sandbox);
  options.stdinData = manifestOf(files, 24);
  ProcessResult result = testing::runOxel({"upload", "--batch", "-", "--jobs", "8"}, options);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 24);
  EXPECT_TRUE(testing::ranCleanly(result, **sandbox));
  EXPECT_EQ((*sandbox)->pds().calls(kLogin), 1u);
  EXPECT_EQ((*sandbox)->instance().calls(kUpload), 24u);

  const testing::Http2Front& pds = *(*sandbox)->pdsFront();
  const testing::Http2Front& instance = *(*sandbox)->instanceFront();
  EXPECT_EQ(instance.connections(), 1u);
  EXPECT_EQ(instance.http2Connections(), 1u);
  EXPECT_EQ(pds.connections(), 1u);
  EXPECT_EQ(pds.http2Connections(), 1u);
}

// The head start carries nothing of the user's: no token, no body, and the
// calls then take the connection it opened rather than one of their own.
TEST(Http2E2e, TheInstanceConnectionIsOpenedWithoutCredentialsWhileLoggingIn) {
  auto sandbox = Sandbox::start({.http2Front = true});
  ASSERT_TRUE(sandbox) << sandbox.error().text();
  testing::TempDir files;
  ProcessOptions options;
  options.env = testing::sandboxEnv(**sandbox);
  options.stdinData = manifestOf(files, 8);
  ProcessResult result = testing::runOxel({"upload", "--verbose", "--batch", "-", "--jobs", "4"}, options);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(testing::ranCleanly(result, **sandbox));

  std::vector<RecordedRequest> checks = (*sandbox)->instance().requests(kHealthCheck);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].method, "GET");
  EXPECT_FALSE(checks[0].hasHeader("Authorization"));
  EXPECT_FALSE(checks[0].hasHeader("Cookie"));
  EXPECT_EQ(checks[0].bodySize, 0u);
  EXPECT_EQ((*sandbox)->instance().calls(kUpload), 8u);
  const testing::Http2Front& instance = *(*sandbox)->instanceFront();
  EXPECT_EQ(instance.connections(), 1u);
  // The log tells of it as of every request.
  EXPECT_NE(result.err.find(fmt::format("oxel: GET {}{}: 404 in ", instance.url(), kHealthCheck)), std::string::npos)
      << result.err;
}

// Only a run whose calls reuse their connection sends anything ahead: a
// delete takes a fresh connection for each call, and a dry run must send
// the instance nothing at all.
TEST(Http2E2e, OnlyCommandsWhoseCallsReuseTheConnectionOpenItAhead) {
  auto sandbox = Sandbox::start({.http2Front = true});
  ASSERT_TRUE(sandbox) << sandbox.error().text();
  testing::TempDir files;
  ProcessOptions options;
  options.env = testing::sandboxEnv(**sandbox);
  const std::string file = files.write("one.txt", "uploaded, pinned, then deleted\n");
  const std::string cid = testing::rawCid("uploaded, pinned, then deleted\n");
  struct Case {
    std::vector<std::string> args;
    std::size_t checks;
  };
  const std::vector<Case> cases = {
      {{"upload", file}, 1},
      {{"upload", "--dry-run", file}, 0},
      {{"pin", files.file("record.json")}, 1},
      {{"delete", cid}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.args[0], c.args[1]));
    (*sandbox)->instance().clearRecords();
    ProcessResult result = testing::runOxel(c.args, options);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ((*sandbox)->instance().requests(kHealthCheck).size(), c.checks);
    // The pin takes the record the upload printed.
    if (c.args == cases[0].args) files.write("record.json", result.out);
  }
}

// Whatever becomes of the request sent ahead, the run goes on as without it,
// with nothing of it on standard error: over HTTP/2 on the same connection,
// over HTTP/1.1 (through the same front) on connections of its own beside
// the one the check holds. A check that is never answered does not hold the
// command's end back either (it would never come).
TEST(Http2E2e, AnInstanceThatRefusesOrNeverAnswersTheHeadStartStillTakesTheBatch) {
  for (bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1 over TLS");
    auto sandbox = Sandbox::start({.http2Front = true, .frontsWithoutHttp2 = !http2});
    ASSERT_TRUE(sandbox) << sandbox.error().text();
    testing::LoopbackServer& server = (*sandbox)->instance();
    struct Case {
      const char* name;
      std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"refused", [&] { server.answerAlways(kHealthCheck, CannedAnswer::xrpcError(503, "NotReady", "not yet")); }},
        {"hung up on", [&] { server.faultAlways(kHealthCheck, Fault::disconnect()); }},
        {"never answered", [&] { server.faultAlways(kHealthCheck, Fault::stall()); }},
    };
    testing::TempDir files;
    ProcessOptions options;
    options.env = testing::sandboxEnv(**sandbox);
    options.stdinData = manifestOf(files, 6);
    std::size_t connectionsBefore = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      server.clearProgramming();
      server.clearRecords();
      c.arrange();
      ProcessResult result = testing::runOxel({"upload", "--batch", "-", "--jobs", "3"}, options);
      ASSERT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 6);
      EXPECT_EQ(server.calls(kUpload), 6u);
      EXPECT_EQ(server.requests(kHealthCheck).size(), 1u);
      const std::size_t connections = (*sandbox)->instanceFront()->connections();
      if (http2) {
        EXPECT_EQ(connections - connectionsBefore, 1u);
      } else {
        EXPECT_LE(connections - connectionsBefore, 4u);  // one a job, and the check's
      }
      connectionsBefore = connections;
    }
  }
}

}  // namespace
}  // namespace oxel
