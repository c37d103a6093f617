/*
 * Posts a 32 MiB file to a loopback server and collects the counts handed to onBodySent, then
 * checks that they never fall, include a value between zero and the full size, and end at the full
 * size. The server's own count of the body is the independent check that those bytes arrived.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/io.h"
#include "loopback_server.h"
#include "net/http.h"
#include "net/http_client.h"
#include "process.h"

namespace oxel {
namespace {

using testing::CannedAnswer;
using testing::LoopbackServer;
using testing::TempDir;

TEST(HttpBodyProgress, ReportsTheBytesSentAsTheyGoOut) {
  auto started = LoopbackServer::start();
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  server.answerAlways("/u", CannedAnswer::jsonText(200, "{}"));
  HttpClient client(HttpClientOptions{});  // no proxies from the environment
  Context context;
  constexpr std::int64_t kSize = std::int64_t{32} << 20;
  TempDir dir;
  Result<UniqueFd> file = openForReading(dir.write("big", std::string(kSize, 'x')));
  ASSERT_TRUE(file);

  std::vector<std::int64_t> reports;
  HttpRequest request{.method = "POST", .url = server.url() + "/u", .contentLength = kSize};
  // The body reads from a plain descriptor, so file has to stay in scope until perform returns.
  request.body = RequestBody::fromFd(file->get());
  request.onBodySent = [&reports](std::int64_t sent) { reports.push_back(sent); };
  ASSERT_TRUE(client.perform(context, request));

  // Stops the test here when nothing was reported, since back() on an empty vector is undefined.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), kSize);
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_LE(reports[i - 1], reports[i]) << i;
  // Told along the way, not only at the end.
  EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](std::int64_t sent) { return sent > 0 && sent < kSize; }));
  EXPECT_EQ(server.requests().at(0).bodySize, static_cast<std::uint64_t>(kSize));
}

}  // namespace
}  // namespace oxel
