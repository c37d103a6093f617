/*
 * Checks the instance client against a loopback HTTP server with canned answers, from both sides:
 * what an upload or a delete puts on the wire, and what value or error text the caller gets back.
 * Each test starts its own server and registers an answer under the call's path before making the
 * call, then looks at the recorded request or at the returned error. The HTTP client is shared by
 * the tests, so the connection count is read from the test's own server.
 */
#include "instance/instance_client.h"

#include <gtest/gtest.h>

#include "cli/report.h"
#include "golden_texts.h"
#include "loopback_server.h"
#include "open_file.h"

namespace oxel {
namespace {

using testing::CannedAnswer;
using testing::LoopbackServer;
using testing::OpenFile;
using testing::RecordedRequest;

using testing::kTooLargeExplained;

constexpr std::chrono::milliseconds kNoIdleLimit{0};

// The pointer is a function-local static that is created on the first call and never deleted, so
// no destructor runs at exit while something might still use the client.
HttpClient& plainHttp() {
  static HttpClient* client = new HttpClient(HttpClientOptions{});
  return *client;
}

// The descriptor is borrowed through get(), so `file` has to outlive the upload that reads it.
// Nothing is measured here: `size` is the caller's word and has to match the content, since the
// upload test expects it as the Content-Length.
MeasuredFile measured(const OpenFile& file, std::int64_t size, std::vector<std::string> tags = {}) {
  return {.fd = file.fd.get(), .size = size, .mimeType = "text/plain", .tags = std::move(tags)};
}

// The size of 5 fits only the "hello" case. The empty file gets the same answer and is still
// expected to succeed, so the upload must not hold the answer's size against the bytes sent.
const char* const kUploaded = R"({"blob":{"ref":{"$link":"bafyblob"},"mimeType":"text/plain","size":5}})";

TEST(InstanceClient, UploadSendsTheTokenTheTagsAndTheExactLength) {
  auto started = LoopbackServer::start();
  ASSERT_TRUE(started) << started.error().text();
  // The first star unwraps the result, which the assertion above has shown to hold a value; the
  // second reaches the server it points to.
  LoopbackServer& server = **started;
  server.answerAlways("/xrpc/dev.oxel.repo.uploadFile", CannedAnswer::jsonText(200, kUploaded));
  Context context;
  struct Case {
    std::string content;
    std::vector<std::string> tags;
    const char* target;
    const char* contentLength;
  };
  // Tags become one `tag` parameter each, in the order given: "b" stays ahead of "a b". The space
  // turns into + and the & of "x&y" into %26, as a bare & would start another parameter. Without
  // tags the target has no question mark, and an empty file still announces a length of 0.
  const Case cases[] = {
      {.content = "hello",
       .tags = {"b", "a b", "x&y"},
       .target = "/xrpc/dev.oxel.repo.uploadFile?tag=b&tag=a+b&tag=x%26y",
       .contentLength = "5"},
      {.content = "", .tags = {}, .target = "/xrpc/dev.oxel.repo.uploadFile", .contentLength = "0"},
  };
  const InstanceClient instance(server.url(), kNoIdleLimit, plainHttp());
  for (const Case& c : cases) {
    OpenFile file(c.content);
    auto answer =
        instance.upload(context, "service-token", measured(file, static_cast<std::int64_t>(c.content.size()), c.tags));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->blob.ref.link, "bafyblob");
    // Both passes use the same server, so the newest request is the one this pass made.
    RecordedRequest received = server.requests().back();
    EXPECT_EQ(received.target, c.target);
    EXPECT_EQ(received.header("Authorization"), "Bearer service-token");
    EXPECT_EQ(received.header("User-Agent"), xrpcUserAgent());
    EXPECT_EQ(received.header("Content-Type"), "text/plain");
    EXPECT_EQ(received.header("Content-Length"), c.contentLength);
    EXPECT_EQ(received.body, c.content);
  }
  // Every call carries its own token; the connection is the HTTP client's
  // and stays open between them.
  EXPECT_EQ(server.connections(), 1u);
}

TEST(InstanceClient, DeleteSendsTheCidAsTypedWithItsLength) {
  auto started = LoopbackServer::start();
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  server.answerAlways("/xrpc/dev.oxel.repo.deleteFile", CannedAnswer::jsonText(200, "{\"contentDeleted\":true}"));
  Context context;
  auto answer = InstanceClient(server.url(), kNoIdleLimit, plainHttp()).deleteFile(context, "tok", "bafy");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_TRUE(answer->contentDeleted);
  RecordedRequest received = server.requests().at(0);
  EXPECT_EQ(received.header("Authorization"), "Bearer tok");
  EXPECT_EQ(received.body, "{\"cid\":\"bafy\"}");
  // {"cid":"bafy"} is 14 bytes: 5 for the quoted name, 6 for the quoted value, and the colon and
  // two braces.
  EXPECT_EQ(received.header("Content-Length"), "14");
  // HTTP frames a body either by length or by chunks, so a chunked body here would contradict the
  // Content-Length above.
  EXPECT_FALSE(received.hasHeader("Transfer-Encoding"));
}

// What the user reads for each way an instance call can fail: the error as
// the command wraps it, through explainError.
TEST(InstanceClient, FailuresReadAsTheUserSeesThem) {
  enum class Call { Delete, Upload };
  struct Case {
    Call call;
    CannedAnswer answer;
    std::string explained;
  };
  // An error name in the body wins over the status and drops the "delete" prefix: X and Y read "X:
  // Y", and a name without a message stands alone. If the name is absent or not a string, the HTTP
  // status is reported, even when a message came along. A 200 fails too when its body doesn't
  // decode. For uploads a 413 gives the same text whatever the body holds.
  const Case cases[] = {
      {.call = Call::Delete,
       .answer = CannedAnswer::jsonText(400, R"({"error":"X","message":"Y"})"),
       .explained = "X: Y"},
      {.call = Call::Delete,
       .answer = CannedAnswer::jsonText(401, R"({"error":"AuthRequired","other":1})"),
       .explained = "AuthRequired"},
      {.call = Call::Delete,
       .answer = CannedAnswer::jsonText(400, R"({"message":"no name"})"),
       .explained = "delete: API request failed (HTTP 400)"},
      {.call = Call::Delete,
       .answer = CannedAnswer::text(502, "text/html", "<html>bad gateway</html>"),
       .explained = "delete: API request failed (HTTP 502)"},
      {.call = Call::Delete,
       .answer = CannedAnswer::jsonText(500, R"({"error":5})"),
       .explained = "delete: API request failed (HTTP 500)"},
      {.call = Call::Delete,
       .answer = CannedAnswer::jsonText(503, ""),
       .explained = "delete: API request failed (HTTP 503)"},
      {.call = Call::Delete,
       .answer = CannedAnswer::jsonText(200, ""),
       .explained = "delete: failed decoding JSON response body: EOF"},
      {.call = Call::Delete,
       .answer = CannedAnswer::jsonText(200, "{\"contentDeleted\":\"yes\"}"),
       .explained =
           "delete: failed decoding JSON response body: member \"contentDeleted\": expected a boolean, got a string"},
      {.call = Call::Delete,
       .answer = CannedAnswer::jsonText(200, "<html>"),
       .explained =
           "delete: failed decoding JSON response body: invalid character '<' at offset 0, looking for the beginning "
           "of a value"},
      {.call = Call::Upload,
       .answer = CannedAnswer::jsonText(413, R"({"error":"PayloadTooLarge","message":"ignored"})"),
       .explained = kTooLargeExplained},
      {.call = Call::Upload, .answer = CannedAnswer::text(413, "text/html", "<html>"), .explained = kTooLargeExplained},
      {.call = Call::Upload,
       .answer = CannedAnswer::jsonText(400, R"({"error":"X","message":"Y"})"),
       .explained = "X: Y"},
      {.call = Call::Upload,
       .answer = CannedAnswer::jsonText(400, R"({"message":"Y"})"),
       .explained = "API request failed (HTTP 400)"},
      {.call = Call::Upload, .answer = CannedAnswer::jsonText(200, ""), .explained = "EOF"},
      {.call = Call::Upload,
       .answer = CannedAnswer::jsonText(200, R"({"blob":{"size":"5"}})"),
       .explained = "member \"blob.size\": expected an integer, got a string"},
  };
  auto started = LoopbackServer::start();
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  Context context;
  const InstanceClient instance(server.url(), kNoIdleLimit, plainHttp());
  for (const Case& c : cases) {
    Status status;
    if (c.call == Call::Delete) {
      // The cases share two paths, so each registers its answer just before its own call.
      server.answerOnce("/xrpc/dev.oxel.repo.deleteFile", c.answer);
      auto answer = instance.deleteFile(context, "tok", "bafy");
      // Adds the prefix that the delete rows expect, as in "delete: API request failed (HTTP
      // 400)".
      if (!answer) status = fail(wrap("delete", answer.error()));
    } else {
      server.answerOnce("/xrpc/dev.oxel.repo.uploadFile", c.answer);
      OpenFile file("bytes");
      auto answer = instance.upload(context, "tok", measured(file, 5));
      // Passed on without a prefix, which is why an empty 200 reads just "EOF" for an upload.
      if (!answer) status = fail(answer.error());
    }
    // Has to be an ASSERT: the next line reads the error, which exists only if the call failed.
    // The expected text is printed to tell which case stopped the loop.
    ASSERT_FALSE(status) << c.explained;
    EXPECT_EQ(explainError(status.error()), c.explained);
  }
}

}  // namespace
}  // namespace oxel
