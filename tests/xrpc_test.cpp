/*
 * Drives XrpcClient against loopback servers that give canned answers or faults, and checks both
 * ends: the request the server recorded, and the answer or error the caller got. A server's
 * answers are set before the client calls it, and its recorded requests are read afterwards. The
 * failure tests carry the error on through wrap and explainError, to check what is left of it
 * under added prefixes. All clients share one HttpClient.
 */
#include "net/xrpc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <ctime>

#include <gtest/gtest.h>

#include "base/io.h"
#include "cli/report.h"
#include "e2e.h"
#include "loopback_server.h"
#include "process.h"

namespace oxel {
namespace {

using testing::CannedAnswer;
using testing::Fault;
using testing::LoopbackServer;
using testing::RecordedRequest;

// Built on the first call and never deleted, so it outlives every client that refers to it, and no
// destructor runs for it at exit.
HttpClient& plainHttp() {
  static HttpClient* client = new HttpClient(HttpClientOptions{});
  return *client;
}

TEST(XrpcClient, SendsToXrpcPathOnTheHostsSchemeHostAndPort) {
  auto started = LoopbackServer::start();
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  server.answerAlways("/xrpc/dev.oxel.test.ping", CannedAnswer::jsonText(200, "{}"));
  Context context;
  // Whatever follows the host and port is dropped: with "/base/path/?q=1&r=2" neither the path nor
  // the query reaches the request target.
  for (std::string suffix : {"", "/", "/base/path", "/base/path/?q=1&r=2", "?q=1", "/p#fragment"}) {
    XrpcClient client(server.url() + suffix, plainHttp());
    Json answer;
    ASSERT_TRUE(client.query(context, "dev.oxel.test.ping", {}, answer)) << suffix;
    // The server is shared by all rounds and its requests accumulate, so the last one belongs to
    // this suffix.
    EXPECT_EQ(server.requests().back().target, "/xrpc/dev.oxel.test.ping") << suffix;
  }
}

TEST(XrpcClient, RefusesHostsWithoutAHostOrAScheme) {
  struct Case {
    const char* host;
    const char* error;
  };
  const Case cases[] = {
      {.host = "oxel.example.com", .error = "empty hostname in host URL"},
      {.host = "", .error = "empty hostname in host URL"},
      {.host = "http:///only/a/path", .error = "empty hostname in host URL"},
      {.host = "localhost:8080", .error = "empty hostname in host URL"},
      {.host = "//127.0.0.1:8080", .error = "empty scheme in host URL"},
      {.host = "127.0.0.1:8080", .error = "parse \"127.0.0.1:8080\": first path segment in URL cannot contain colon"},
      {.host = ":8080", .error = "parse \":8080\": missing protocol scheme"},
      {.host = "http://host\n.example", .error = "parse \"http://host\n.example\": invalid control character in URL"},
  };
  for (const Case& c : cases) {
    XrpcClient client(c.host, plainHttp());
    // Constructing the client reports nothing about a bad host; the error comes when a request is
    // built, so no server is needed here.
    auto request = client.buildRequest(XrpcRequest{.method = "POST", .nsid = "dev.oxel.repo.pinFile"});
    ASSERT_FALSE(request) << c.host;
    EXPECT_EQ(request.error().text(), c.error);
  }
}

TEST(XrpcClient, FormEncodesParametersInNameOrder) {
  auto started = LoopbackServer::start();
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  server.answerAlways("/xrpc/com.example.query", CannedAnswer::jsonText(200, "{}"));
  XrpcClient client(server.url(), plainHttp());
  Context context;
  QueryParameters params{
      {"tag", std::vector<std::string>{"b", "a", "a"}},
      {"lxm", "dev.oxel.repo.uploadFile"},
      {"aud", "did:web:x y&z"},
      {"exp", std::int64_t{1700000600}},
      {"flag", true},
      {"list", std::vector<int>{-1, 2}},
      {"Zed", "\u00e9/+"},
  };
  Json answer;
  ASSERT_TRUE(client.query(context, "com.example.query", params, answer));
  EXPECT_EQ(server.requests().at(0).target,
            "/xrpc/com.example.query?Zed=%C3%A9%2F%2B&aud=did%3Aweb%3Ax+y%26z&exp=1700000600&flag=true"
            "&list=-1&list=2&lxm=dev.oxel.repo.uploadFile&tag=b&tag=a&tag=a");
}

TEST(XrpcClient, QueryAndProcedureCallsCarryTheirHeaders) {
  auto started = LoopbackServer::start();
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  server.answerAlways("/xrpc/x.query", CannedAnswer::jsonText(200, "{\"n\":1}"));
  server.answerAlways("/xrpc/x.procedure", CannedAnswer::jsonText(200, "{\"n\":2}"));
  XrpcClient client(server.url(), plainHttp());
  Context context;

  Json answer;
  ASSERT_TRUE(client.query(context, "x.query", {}, answer));
  EXPECT_EQ(answer["n"], 1);
  RecordedRequest query = server.requests().at(0);
  EXPECT_EQ(query.method, "GET");
  EXPECT_EQ(query.header("User-Agent"), xrpcUserAgent());
  EXPECT_EQ(query.header("Accept"), "application/json");
  EXPECT_FALSE(query.hasHeader("Content-Type"));
  EXPECT_FALSE(query.hasHeader("Authorization"));

  Json body = {{"text", "<b>&</b>"}, {"sep", "\u2028"}};
  ASSERT_TRUE(client.procedure(context, "x.procedure", body, answer));
  EXPECT_EQ(answer["n"], 2);
  RecordedRequest procedure = server.requests().at(1);
  EXPECT_EQ(procedure.method, "POST");
  EXPECT_EQ(procedure.header("User-Agent"), xrpcUserAgent());
  EXPECT_EQ(procedure.header("Accept"), "application/json");
  EXPECT_EQ(procedure.header("Content-Type"), "application/json");
  // The body goes out with its length stated, not in chunks, and that length counts the escaped
  // text.
  EXPECT_FALSE(procedure.hasHeader("Transfer-Encoding"));
  EXPECT_EQ(procedure.header("Content-Length"), std::to_string(procedure.body.size()));
  EXPECT_EQ(procedure.body, R"({"text":"\u003cb\u003e\u0026\u003c/b\u003e","sep":"\u2028"})");
}

TEST(XrpcClient, RequestHeadersReplaceDefaultsUnderCanonicalNames) {
  auto started = LoopbackServer::start();
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  server.answerAlways("/xrpc/x.raw", CannedAnswer::jsonText(200, "{}"));
  XrpcClient client(server.url(), plainHttp());
  client.defaultHeaders()["x-default"] = {"kept"};
  Context context;
  XrpcRequest request{.method = "GET", .nsid = "x.raw"};
  // Only the first value of a request header is sent, and it takes the place of the client's own
  // User-Agent. A name with an empty list, as below, sends no header at all.
  request.headers["user-agent"] = {"custom/1", "second value ignored"};
  request.headers["x-oxel-THING"] = {"v"};
  request.headers["x-no-value"] = {};
  ASSERT_TRUE(client.raw(context, request));
  RecordedRequest received = server.requests().at(0);
  std::vector<std::string> userAgents;
  // Walking the whole list catches a second User-Agent line, which looking up a single value could
  // miss.
  for (const auto& [name, value] : received.headers) {
    if (name == "User-Agent") userAgents.push_back(value);
  }
  EXPECT_EQ(userAgents, std::vector<std::string>{"custom/1"});
  EXPECT_EQ(received.header("X-Default"), "kept");
  bool canonical = false;
  // The name is compared as received, case included: "x-oxel-THING" must arrive as "X-Oxel-Thing".
  for (const auto& field : received.headers) canonical = canonical || field.first == "X-Oxel-Thing";
  EXPECT_TRUE(canonical);
  EXPECT_FALSE(received.hasHeader("X-No-Value"));
}

TEST(XrpcFailures, KeepTheHttpLayersTextBehindThePrefix) {
  std::string hostPort = "127.0.0.1:" + std::to_string(testing::closedLoopbackPort());

  XrpcClient refused("http://" + hostPort + "/ignored/path", plainHttp());
  Context context;
  Json answer;
  Status status = refused.procedure(context, "dev.oxel.repo.pinFile", Json::object(), answer);
  ASSERT_FALSE(status);
  // The body of an answer never came, so there is no error name to show alone, and explainError
  // keeps the "pin" prefix and the whole text. The URL in it is the one requested, without
  // "/ignored/path".
  EXPECT_EQ(explainError(wrap("pin", status.error())), "pin: Post \"http://" + hostPort +
                                                           "/xrpc/dev.oxel.repo.pinFile\": connecting to " + hostPort +
                                                           ": connection refused");

  auto started = LoopbackServer::start();

  ASSERT_TRUE(started) << started.error().text();

  LoopbackServer& server = **started;
  server.faultAlways("/xrpc/dev.oxel.repo.pinFile", Fault::stall());
  XrpcClient waiting(server.url(), plainHttp());
  Context cancelled;
  // The call below blocks this thread until it ends, so the cancel has to come from another one.
  // The delay leaves time for the request to be under way when it is interrupted.
  std::thread canceller([&cancelled] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancelled.cancel();
  });
  status = waiting.procedure(cancelled, "dev.oxel.repo.pinFile", Json::object(), answer);
  // The join comes before the assertion, which returns from the test on failure: destroying a
  // thread that is still joinable ends the whole process. It also keeps the thread from outliving
  // the context it refers to.
  canceller.join();
  ASSERT_FALSE(status);
  Error error = wrap("pin", status.error());
  EXPECT_EQ(explainError(error), "pin: Post \"" + server.url() + "/xrpc/dev.oxel.repo.pinFile\": interrupted");
  // The kind is still found through the added prefix, so callers can tell a cancellation without
  // reading the text.
  EXPECT_TRUE(hasKind(error, kCanceled));
}

TEST(XrpcFailures, ANamedErrorShowsAloneUnderAnyNumberOfPrefixes) {
  auto started = LoopbackServer::start();
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  server.answerAlways("/xrpc/com.atproto.server.getServiceAuth",
                      CannedAnswer::jsonText(400, R"({"error":"InvalidToken","message":"token revoked"})"));
  XrpcClient client(server.url(), plainHttp());
  Context context;
  Json answer;
  Status status = client.query(context, "com.atproto.server.getServiceAuth", {{"aud", "did:web:x"}}, answer);
  ASSERT_FALSE(status);
  Error layered =
      wrap("upload: a.txt", wrap("minting a service auth token for dev.oxel.repo.uploadFile", status.error()));
  EXPECT_EQ(layered.text(),
            "upload: a.txt: minting a service auth token for dev.oxel.repo.uploadFile: API request failed (HTTP 400): "
            "InvalidToken: token revoked");
  // text() keeps both prefixes and the HTTP status, while explainError cuts all of that down to
  // the name and message the server gave.
  EXPECT_EQ(explainError(layered), "InvalidToken: token revoked");
  // The typed error can be reached through both layers of wrapping, so the status is still
  // available as a number.
  const XrpcError* found = findDetail<XrpcError>(layered);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->status, 400);
}

// The value itself is read as ReadRateLimit's table shows; here, that every
// way a caller meets an answer carries it: the raw answer, the error of a
// refusal, and the watcher, which alone hears it of a call that succeeded.
TEST(XrpcClient, HandsTheStatedRateLimitToEveryCaller) {
  auto started = LoopbackServer::start();
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  // The header carries a moment in Unix seconds, here ten minutes ahead, whereas the client hands
  // out resetIn, the time left until then.
  const std::string reset = std::to_string(std::time(nullptr) + 600);
  auto limited = [&](CannedAnswer answer, const char* remaining) {
    return answer.withHeader("RateLimit-Limit", "30")
        .withHeader("RateLimit-Remaining", remaining)
        .withHeader("RateLimit-Reset", reset)
        .withHeader("RateLimit-Policy", "30;w=300");
  };
  // Each answer serves one call, in this order: a success with 1 remaining, a refusal with 0, and
  // a success that states no limit. A client that repeated the refused call by itself would use up
  // the third answer.
  server.answerOnce("x.limited", limited(CannedAnswer::jsonText(200, "{}"), "1"));
  server.answerOnce("x.limited",
                    limited(CannedAnswer::xrpcError(429, "RateLimitExceeded", "Rate Limit Exceeded"), "0"));
  server.answerOnce("x.limited", CannedAnswer::jsonText(200, "{}"));
  XrpcClient client(server.url(), plainHttp());
  std::vector<RateLimit> heard;
  client.watchRateLimits([&](const RateLimit& rate) { heard.push_back(rate); });
  Context context;
  Json answer;

  ASSERT_TRUE(client.query(context, "x.limited", {}, answer));
  Status refused = client.query(context, "x.limited", {}, answer);
  ASSERT_FALSE(refused);
  auto unlimited = client.raw(context, {.nsid = "x.limited"});
  ASSERT_TRUE(unlimited) << unlimited.error().text();

  // Three calls but two reports: an answer without the rate limit headers doesn't call the
  // watcher.
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].remaining, 1);
  EXPECT_EQ(heard[1].remaining, 0);
  const XrpcError* error = findDetail<XrpcError>(refused.error());
  ASSERT_NE(error, nullptr);
  ASSERT_TRUE(error->rateLimit.has_value());
  EXPECT_EQ(error->rateLimit->limit, 30);
  // The window comes from "w=300" in the policy header.
  EXPECT_EQ(error->rateLimit->window, std::chrono::seconds(300));
  // The clock runs on between computing the reset time and reading the answer, so up to two
  // seconds may be gone from the 600.
  EXPECT_GE(error->rateLimit->resetIn, std::chrono::seconds(598));
  EXPECT_LE(error->rateLimit->resetIn, std::chrono::seconds(600));
  EXPECT_EQ(unlimited->rateLimit, std::nullopt);
}

}  // namespace
}  // namespace oxel
