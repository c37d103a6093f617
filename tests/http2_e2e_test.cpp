// Batches through a TLS front that speaks HTTP/2, as a real deployment puts
// one before its servers: entries side by side share one connection per
// host instead of opening one each.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e.h"
#include "nsids.h"
#include "sandbox.h"

namespace oxel {
namespace {

using namespace testing::nsid;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::Sandbox;

TEST(Http2E2e, ABatchOfEightJobsSharesOneConnectionPerHost) {
  auto sandbox = Sandbox::start({.http2Front = true});
  ASSERT_TRUE(sandbox) << sandbox.error().text();
  testing::TempDir files;
  std::string manifest;
  for (int i = 1; i <= 24; ++i) {
    std::string path = files.write(fmt::format("f{}.bin", i), fmt::format("entry {} through the front\n", i));
    manifest += fmt::format("{{\"file\": \"{}\"}}\n", path);
  }
  ProcessOptions options;
  options.env = testing::sandboxEnv(**sandbox);
  options.stdinData = manifest;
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

}  // namespace
}  // namespace oxel
