#include "net/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/ascii.h"
#include "base/io.h"
#include "dns_server.h"
#include "e2e.h"
#include "http_requests.h"
#include "loopback_server.h"
#include "netns.h"
#include "open_file.h"
#include "process.h"
#include "quiet_reporter.h"
#include "raw_server.h"
#include "test_ca.h"
#include "tunnel_proxy.h"

namespace oxel {
namespace {

using testing::CannedAnswer;
using testing::Fault;
using testing::get;
using testing::LoopbackServer;
using testing::OpenFile;
using testing::plainOptions;
using testing::post;
using testing::RecordedRequest;
using testing::SilentListener;
using testing::TempDir;

TEST(HttpClient, SendsOnlyTheHeadersItWasGiven) {
  auto started = LoopbackServer::start();
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  server.answerAlways("/h", CannedAnswer::jsonText(200, "{}"));
  HttpClientOptions options = plainOptions();
  options.userAgent = "oxel-test/1";
  HttpClient client(options);
  Context context;

  HttpRequest request = post(server.url() + "/h", "{\"a\":1}");
  request.headers.add("x-custom", "one");
  auto response = client.perform(context, request);
  ASSERT_TRUE(response) << response.error().text();

  RecordedRequest received = server.requests().at(0);
  EXPECT_EQ(received.header("User-Agent"), "oxel-test/1");
  EXPECT_EQ(received.header("X-Custom"), "one");
  for (const char* absent : {"Accept", "Content-Type", "Expect", "Content-Length", "Authorization"}) {
    EXPECT_FALSE(received.hasHeader(absent)) << absent;
  }
  EXPECT_EQ(received.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(received.body, "{\"a\":1}");
}

TEST(HttpClient, DeclaresALengthOnlyWhenGivenOne) {
  auto started = LoopbackServer::start();
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  server.answerAlways("/u", CannedAnswer::jsonText(200, "{}"));
  HttpClient client(plainOptions());
  Context context;
  struct Case {
    std::string body;
    std::int64_t length;
    const char* contentLength;  // "" when none is declared
    const char* transferEncoding;
  };
  const Case cases[] = {
      {.body = "12345", .length = 5, .contentLength = "5", .transferEncoding = ""},
      {.body = "12345", .length = -1, .contentLength = "", .transferEncoding = "chunked"},
      {.body = "", .length = -1, .contentLength = "", .transferEncoding = "chunked"},
  };
  for (const Case& c : cases) {
    HttpRequest request = post(server.url() + "/u", c.body, c.length);
    ASSERT_TRUE(client.perform(context, request));
    RecordedRequest received = server.requests().back();
    EXPECT_EQ(received.header("Content-Length"), c.contentLength) << c.length;
    EXPECT_EQ(received.header("Transfer-Encoding"), c.transferEncoding) << c.length;
    EXPECT_EQ(received.body, c.body);
  }
  HttpRequest empty{.method = "POST", .url = server.url() + "/u"};
  ASSERT_TRUE(client.perform(context, empty));
  EXPECT_EQ(server.requests().back().header("Content-Length"), "0");
}

TEST(HttpClient, StreamsAFileFromItsCurrentPosition) {
  auto started = LoopbackServer::start();
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  server.answerAlways("/u", CannedAnswer::jsonText(200, "{}"));
  HttpClient client(plainOptions());
  Context context;
  OpenFile file("skip:the rest of the file");
  ASSERT_EQ(lseek(file.fd.get(), 5, SEEK_SET), 5);
  HttpRequest request{.method = "POST", .url = server.url() + "/u", .contentLength = 20};
  request.body = RequestBody::fromFd(file.fd.get());
  ASSERT_TRUE(client.perform(context, request));
  EXPECT_EQ(server.requests().at(0).body, "the rest of the file");
}

TEST(HttpClient, ReturnsStatusHeadersAndBodyOfAnyAnswer) {
  auto started = LoopbackServer::start();
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  server.answerAlways("/e", CannedAnswer::text(418, "text/plain", "short and stout").withHeader("X-Reason", "teapot"));
  HttpClient client(plainOptions());
  Context context;
  auto response = client.perform(context, get(server.url() + "/e"));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 418);
  EXPECT_EQ(response->body, "short and stout");
  EXPECT_EQ(response->headers.get("x-reason"), "teapot");
  EXPECT_EQ(response->headers.get("Content-Type"), "text/plain");
  EXPECT_EQ(response->contentLength, 15);
}

// An answer past the cap fails the request, whether its length was
// declared or it would never end; nothing past the cap is kept.
TEST(HttpClient, FailsAnAnswerPastItsCap) {
  auto started = LoopbackServer::start();
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  server.answerAlways("/exact", CannedAnswer::text(200, "text/plain", std::string(2048, 'x')));
  server.answerAlways("/declared", CannedAnswer::text(200, "text/plain", std::string(2049, 'x')));
  server.faultAlways("/endless", testing::Fault::flood());
  HttpClient client(plainOptions());
  Context context;
  for (const char* path : {"/exact", "/declared", "/endless"}) {
    SCOPED_TRACE(path);
    HttpRequest request = get(server.url() + path);
    request.maxResponseBytes = 2048;
    auto response = client.perform(context, request);
    if (path == std::string("/exact")) {
      ASSERT_TRUE(response) << response.error().text();
      EXPECT_EQ(response->body.size(), 2048u);
      continue;
    }
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text(),
              fmt::format("Get \"{}{}\": the answer is larger than 2048 bytes", server.url(), path));
    EXPECT_TRUE(hasKind(response.error(), kTooLarge));
  }
}

// A body goes out at exactly its declared length: a longer one is cut there,
// a shorter one fails the request and its connection is not used again.
TEST(HttpClient, SendsExactlyTheDeclaredLength) {
  auto started = LoopbackServer::start({.name = "uploads"});
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  server.answerAlways("/u", testing::CannedAnswer::json(200, nlohmann::json::object()));
  HttpClient client(plainOptions());
  Context context;
  OpenFile file("0123456789");
  HttpRequest longer{.method = "POST", .url = server.url() + "/u", .contentLength = 4};
  longer.body = RequestBody::fromFd(file.fd.get());
  ASSERT_TRUE(client.perform(context, longer));
  ASSERT_EQ(lseek(file.fd.get(), 0, SEEK_SET), 0);
  HttpRequest shorter{.method = "POST", .url = server.url() + "/u", .contentLength = 11};
  shorter.body = RequestBody::fromFd(file.fd.get());
  auto failed = client.perform(context, shorter);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "Post \"" + server.url() + "/u\": sending the request body: the body ended after 10 of its 11 bytes");
  EXPECT_TRUE(hasKind(failed.error(), kBodyEndedEarly));
  // The server notices the cut-off request only when its connection closes,
  // which may be after the next request arrives on a connection of its own.
  for (int waited = 0; server.requests().size() < 2 && waited < 5000; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(client.perform(context, get(server.url() + "/u")));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, "0123");
  EXPECT_FALSE(requests[1].bodyComplete);
  EXPECT_EQ(requests[2].method, "GET");  // the cut-off bytes started no request of their own
  EXPECT_EQ(server.connections(), 2u);
}

TEST(HttpClient, RefusesHeadersThatWouldSplitTheHeaderBlock) {
  auto started = LoopbackServer::start();
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  HttpClient client(plainOptions());
  Context context;
  struct Case {
    const char* name;
    const char* value;
    const char* cause;
  };
  const Case cases[] = {
      {.name = "Content-Type",
       .value = "text/plain\r\nX-Injected: 1",
       .cause = "invalid header field value for Content-Type"},
      {.name = "X-Tag", .value = "a\nb", .cause = "invalid header field value for X-Tag"},
      {.name = "Bad Name", .value = "x", .cause = "invalid header field name"},
      {.name = "X-Injected: 1\r\nX", .value = "x", .cause = "invalid header field name"},
  };
  for (const Case& c : cases) {
    HttpRequest request = get(server.url() + "/x");
    request.headers.set(c.name, c.value);
    auto response = client.perform(context, request);
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(response.error().text(), "Get \"" + server.url() + "/x\": " + c.cause);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, ReusesOneConnectionForRequestsToTheSameHost) {
  auto started = LoopbackServer::start();
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  server.answerAlways("/a", CannedAnswer::jsonText(200, "{}"));
  HttpClient client(plainOptions());
  Context context;
  for (int i = 0; i < 3; ++i) {
    HttpRequest request = post(server.url() + "/a", "{}");
    ASSERT_TRUE(client.perform(context, request));
  }
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connections(), 1u);
}

// A request that must not be repeated never rides a kept connection, where
// libcurl would send it again on its own if the server had closed it; the
// requests after it may reuse its connection as usual.
TEST(HttpClient, ARequestSentAtMostOnceTakesAConnectionOfItsOwn) {
  auto started = LoopbackServer::start();
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  server.answerAlways("/a", CannedAnswer::jsonText(200, "{}"));
  HttpClient client(plainOptions());
  Context context;
  for (bool once : {false, true, false}) {
    HttpRequest request = post(server.url() + "/a", "{}");
    request.atMostOnce = once;
    ASSERT_TRUE(client.perform(context, request));
  }
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connections(), 2u);
}

// An answer's header that never ends fails at a cap far below libcurl's own
// 300 KB, whatever pace it comes at.
TEST(HttpClient, FailsAnAnswerWhoseHeaderHasNoEnd) {
  const std::string padding = "X-Padding: " + std::string(1000, 'a') + "\r\n";
  testing::RawServer server("127.0.0.1", [&padding](int fd, const std::atomic<bool>& stopping) {
    testing::trickle(fd, stopping, "HTTP/1.1 200 OK\r\n", std::chrono::milliseconds(0), 1);
    testing::trickle(fd, stopping, padding, std::chrono::milliseconds(0), 1000);
  });
  ASSERT_FALSE(server.url().empty());
  HttpClient client(plainOptions());
  Context context;
  auto response = client.perform(context, get(server.url() + "/padded"));
  ASSERT_FALSE(response);
  EXPECT_TRUE(hasKind(response.error(), kTooLarge)) << response.error().text();
  EXPECT_NE(response.error().text().find("the answer's header is larger than 65536 bytes"), std::string::npos)
      << response.error().text();
}

// Requests from several threads are in flight together: the server answers
// none until all four have arrived, which a client that sends one at a time
// never lets happen. Over HTTP/1.1 each holds a connection of its own, and
// the next round reuses those four.
TEST(HttpClient, RunsRequestsFromSeveralThreadsAtOnce) {
  constexpr std::size_t kThreads = 4;
  std::mutex mutex;
  std::condition_variable arrived;
  std::size_t count = 0;
  auto started = LoopbackServer::start({}, testing::Routes().add("POST", "/together", [&](testing::Exchange& exchange) {
    exchange.drainBody();
    std::unique_lock lock(mutex);
    std::size_t round = count / kThreads + 1;
    ++count;
    arrived.notify_all();
    bool all = arrived.wait_for(lock, std::chrono::seconds(10), [&] { return count >= kThreads * round; });
    exchange.replyJson(all ? 200 : 504, nlohmann::json::object());
  }));
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  HttpClient client(plainOptions());
  Context context;
  for (int round = 1; round <= 2; ++round) {
    std::vector<int> statuses(kThreads, 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        HttpRequest request = post(server.url() + "/together", "{\"n\":" + std::to_string(i) + "}");
        auto response = client.perform(context, request);
        statuses[i] = response ? response->status : -1;
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(statuses, std::vector<int>(kThreads, 200)) << "round " << round;
  }
  EXPECT_EQ(server.connections(), kThreads);
}

// A cancelled context ends its own requests, not those of other callers
// that share the client.
TEST(HttpClient, CancellingOneCallerLeavesTheOthersRunning) {
  auto started = LoopbackServer::start();
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  server.faultAlways("/never", Fault::stall());
  server.delayAnswers("/slow", {std::chrono::milliseconds(800)});
  server.answerAlways("/slow", CannedAnswer::jsonText(200, "{}"));
  HttpClient client(plainOptions());
  Context doomed, other;
  Result<HttpResponse> slow = fail("not run");
  std::thread slowCaller([&] { slow = client.perform(other, get(server.url() + "/slow")); });
  std::thread canceller([&] {
    while (server.requests("/never").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    doomed.cancel();
  });
  auto never = client.perform(doomed, get(server.url() + "/never"));
  canceller.join();
  slowCaller.join();
  ASSERT_FALSE(never);
  EXPECT_TRUE(hasKind(never.error(), kCanceled));
  ASSERT_TRUE(slow) << slow.error().text();
  EXPECT_EQ(slow->status, 200);
}

TEST(HttpClient, NamesMethodUrlAndCauseWhenTheConnectionIsRefused) {
  int port = testing::closedLoopbackPort();
  HttpClient client(plainOptions());
  Context context;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/xrpc/dev.oxel.repo.pinFile";
  HttpRequest request = post(url, "{}");
  auto response = client.perform(context, request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(),
            "Post \"" + url + "\": connecting to 127.0.0.1:" + std::to_string(port) + ": connection refused");
  EXPECT_FALSE(hasKind(response.error(), kCanceled));
  EXPECT_FALSE(hasKind(response.error(), kHostNotFound));
  EXPECT_TRUE(hasKind(response.error(), kConnectFailed));
  EXPECT_TRUE(hasKind(response.error(), kRequestNotSent));
}

// Keeps the requests a client tells of.
class RequestRecorder : public testing::QuietReporter {
 public:
  void requestFinished(const RequestNotice& notice) override { requests.push_back(notice); }

  std::vector<RequestNotice> requests;
};

// A clock 7 ms further on at every reading, so that a request's duration
// tells which readings it was taken between.
class SteppingClock : public Clock {
 public:
  TimePoint now() const override { return TimePoint(std::chrono::milliseconds(7 * ++readings_)); }
  std::chrono::system_clock::time_point wallNow() const override { return {}; }
  bool sleepFor(const Context&, std::chrono::milliseconds) const override { return true; }

 private:
  mutable std::atomic<int> readings_{0};
};

// Each request told once, when it has ended, redirects and all; its URL
// as a log may show it; no answer told as such.
TEST(HttpClient, TellsItsLogOfEveryRequestOnceWhenItEnds) {
  auto started = LoopbackServer::start();
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  server.answerAlways("/moved", CannedAnswer::text(302, "text/plain", "").withHeader("Location", "/here"));
  server.answerAlways("/here", CannedAnswer::text(404, "text/plain", "no"));
  RequestRecorder recorder;
  SteppingClock clock;
  HttpClient client(plainOptions(), {&recorder, &clock});
  Context context;
  ASSERT_TRUE(client.perform(context, get(server.url() + "/moved?access_token=secret&aud=did")));
  const std::string refused = fmt::format("http://127.0.0.1:{}/x", testing::closedLoopbackPort());
  ASSERT_FALSE(client.perform(context, post(refused, "{}")));
  ASSERT_EQ(recorder.requests.size(), 2u);
  const RequestNotice& answered = recorder.requests[0];
  EXPECT_EQ(answered.method, "GET");
  EXPECT_EQ(answered.url, server.url() + "/moved?access_token=xxxxx&aud=did");
  EXPECT_EQ(answered.status, 404);
  EXPECT_EQ(answered.failure, "");
  EXPECT_EQ(answered.duration, std::chrono::milliseconds(7));
  const RequestNotice& unanswered = recorder.requests[1];
  EXPECT_EQ(unanswered.method, "POST");
  EXPECT_EQ(unanswered.status, 0);
  EXPECT_NE(unanswered.failure.find("connection refused"), std::string::npos) << unanswered.failure;
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpClient, KeepsAPasswordInTheUrlOutOfItsErrors) {
  int port = testing::closedLoopbackPort();
  HttpClient client(plainOptions());
  Context context;
  auto response = client.perform(context, get("http://user:hunter2@127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text().find("hunter2"), std::string::npos) << response.error().text();
  EXPECT_NE(response.error().text().find("\"http://user:xxxxx@127.0.0.1:"), std::string::npos);
}

TEST(HttpClient, RefusesSchemesOtherThanHttpAndHttps) {
  HttpClient client(plainOptions());
  Context context;
  auto response = client.perform(context, get("ftp://127.0.0.1/file"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(), "Get \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\"");
}

// A request that its peer holds for ever at one stage, and whether any of it
// went out.
struct StuckRequest {
  const char* stage;
  HttpRequest request;
  bool sent;
};

// Peers that hold a request for ever at each stage: in the TLS handshake,
// while the body is sent, and while the answer is awaited.
struct StuckPeers {
  SilentListener silent;
  std::unique_ptr<LoopbackServer> server;
  OpenFile big{"", 64 << 20};  // more than any socket buffer holds

  Status listening() {
    auto started = LoopbackServer::start();
    if (!started) return fail(started.error());
    server = std::move(*started);
    server->faultAlways("/never", Fault::stall());
    return {};
  }

  std::vector<StuckRequest> requests() {
    std::vector<StuckRequest> out = {
        {.stage = "waiting for the answer", .request = get(server->url() + "/never"), .sent = true},
        {.stage = "sending the body",
         .request = HttpRequest{.method = "POST", .url = silent.url() + "/upload", .contentLength = 64 << 20},
         .sent = true},
        {.stage = "in the TLS handshake", .request = get(silent.url("https") + "/"), .sent = false},
    };
    out[1].request.body = RequestBody::fromFd(big.fd.get());
    return out;
  }
};

// Cancelling must end the request whatever it is doing. Each stage gets a
// peer that would otherwise hold it forever.
TEST(HttpClient, CancellationEndsARequestAtAnyStage) {
  StuckPeers peers;
  Status listening = peers.listening();
  ASSERT_TRUE(listening) << listening.error().text();
  for (StuckRequest& c : peers.requests()) {
    HttpClient client(plainOptions());
    Context context;
    std::thread canceller([&context] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      context.cancel();
    });
    auto started = std::chrono::steady_clock::now();
    auto response = client.perform(context, c.request);
    auto took = std::chrono::steady_clock::now() - started;
    canceller.join();
    ASSERT_FALSE(response) << c.stage;
    EXPECT_TRUE(hasKind(response.error(), kCanceled)) << c.stage;
    EXPECT_TRUE(response.error().text().ends_with("\": interrupted")) << response.error().text();
    EXPECT_LT(took, std::chrono::seconds(2)) << c.stage;
  }
}

// A request that moves no byte for its idle limit fails at whatever stage it
// is stuck; it counts as not sent while no connection was ready for it.
TEST(HttpClient, IdleTimeoutEndsARequestThatMovesNothing) {
  StuckPeers peers;
  Status listening = peers.listening();
  ASSERT_TRUE(listening) << listening.error().text();
  for (StuckRequest& c : peers.requests()) {
    SCOPED_TRACE(c.stage);
    c.request.stallTimeout = std::chrono::milliseconds(500);
    HttpClient client(plainOptions());
    Context context;
    auto started = std::chrono::steady_clock::now();
    auto response = client.perform(context, c.request);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(response);
    EXPECT_TRUE(hasKind(response.error(), kIdleTimeout));
    EXPECT_TRUE(response.error().text().ends_with("\": idle timeout: nothing sent or received for 500ms"))
        << response.error().text();
    EXPECT_EQ(hasKind(response.error(), kRequestNotSent), !c.sent);
    EXPECT_GE(took, std::chrono::milliseconds(400));
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

// An answer that trickles in a byte at a time, slower in all than the idle
// limit but never still for that long.
TEST(HttpClient, IdleTimeoutIsNoLimitOnATransferThatKeepsMoving) {
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string body = "slow but steady";
  std::thread trickler([&] {
    UniqueFd peer(accept(listener.get(), nullptr, nullptr));
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(peer.get(), buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (write(peer.get(), head.data(), head.size()) < 0) return;
    for (char c : body) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (write(peer.get(), &c, 1) < 0) return;
    }
  });
  HttpRequest request = get("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/slow");
  request.stallTimeout = std::chrono::milliseconds(500);
  HttpClient client(plainOptions());
  Context context;
  auto response = client.perform(context, request);
  trickler.join();
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->body, body);
}

TEST(HttpClient, ACancelledContextSendsNothing) {
  auto started = LoopbackServer::start();
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  HttpClient client(plainOptions());
  Context context;
  context.cancel();
  auto response = client.perform(context, get(server.url() + "/x"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(), "Get \"" + server.url() + "/x\": interrupted");
  EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpClient, GivesUpOnATlsHandshakeThatNeverEnds) {
  SilentListener silent;
  HttpClientOptions options = plainOptions();
  options.tlsHandshakeTimeout = std::chrono::milliseconds(300);
  HttpClient client(options);
  Context context;
  auto response = client.perform(context, get(silent.url("https") + "/"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(), "Get \"" + silent.url("https") + "/\": TLS handshake timeout");
}

TEST(HttpClient, GivesUpAtTheTotalTimeout) {
  auto started = LoopbackServer::start();
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  server.faultAlways("/never", Fault::stall());
  HttpClientOptions options = plainOptions();
  options.totalTimeout = std::chrono::milliseconds(300);
  HttpClient client(options);
  Context context;
  auto response = client.perform(context, get(server.url() + "/never"));
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().text().find("timed out"), std::string::npos) << response.error().text();
  EXPECT_FALSE(hasKind(response.error(), kCanceled));
}

TEST(HttpClient, TrustsAServerOnlyThroughTheGivenAuthority) {
  TempDir dir;
  auto certificate = testing::makeTestCertificate(dir);
  auto started = LoopbackServer::start({.certificate = &certificate});
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  server.answerAlways("/ok", CannedAnswer::jsonText(200, "{}"));
  Context context;

  HttpClient untrusting(plainOptions());
  auto refused = untrusting.perform(context, get(server.url() + "/ok"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("certificate"), std::string::npos) << refused.error().text();
  EXPECT_TRUE(server.requests().empty());
  const std::size_t refusedConnections = server.connections();

  HttpClient trusting(HttpClientOptions::fromEnvironment(Environment({{"SSL_CERT_FILE", certificate.caFile}})));
  for (int i = 0; i < 2; ++i) {
    auto response = trusting.perform(context, get(server.url() + "/ok"));
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, 200);
  }
  // The second request needed no new handshake.
  EXPECT_EQ(server.connections(), refusedConnections + 1);
}

TEST(HttpClient, RefusesACertificateThatDoesNotNameTheHost) {
  TempDir dir;
  auto certificate = testing::makeTestCertificate(dir);
  auto started = LoopbackServer::start({.certificate = &certificate});
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  HttpClientOptions options = plainOptions();
  options.caFile = certificate.caFile;
  options.resolve = {"other.test:" + std::to_string(server.port()) + ":127.0.0.1"};
  HttpClient client(options);
  Context context;
  auto response = client.perform(context, get("https://other.test:" + std::to_string(server.port()) + "/"));
  ASSERT_FALSE(response);
  EXPECT_TRUE(server.requests().empty());
}

// The proxy is another loopback server; the target's name is never looked
// up when the proxy is used, and maps to loopback when it is not.
TEST(HttpClient, GoesThroughTheProxyUnlessTheHostIsExempt) {
  // A proxy's requests name the whole URL, which is no path to program.
  auto proxyStarted =
      LoopbackServer::start({.name = "proxy"}, testing::Routes().fallback("GET", [](testing::Exchange& exchange) {
        exchange.reply(CannedAnswer::jsonText(200, "{}"));
      }));
  ASSERT_TRUE(proxyStarted) << proxyStarted.error().text();
  LoopbackServer& proxy = **proxyStarted;
  auto targetStarted = LoopbackServer::start({.name = "target"});
  ASSERT_TRUE(targetStarted) << targetStarted.error().text();
  LoopbackServer& target = **targetStarted;
  target.answerAlways("/via", CannedAnswer::jsonText(200, "{}"));
  std::string url = "http://instance.test:" + std::to_string(target.port()) + "/via";
  struct Case {
    std::string noProxy;
    bool proxied;
  };
  const Case cases[] = {{.noProxy = "", .proxied = true},
                        {.noProxy = "other.test", .proxied = true},
                        {.noProxy = "instance.test", .proxied = false},
                        {.noProxy = "*", .proxied = false}};
  for (const Case& c : cases) {
    HttpClientOptions options = plainOptions();
    options.proxy = {.http = proxy.url(), .https = "", .noProxy = c.noProxy};
    options.resolve = {"instance.test:" + std::to_string(target.port()) + ":127.0.0.1"};
    HttpClient client(options);
    Context context;
    std::size_t viaProxy = proxy.requests().size(), direct = target.requests().size();
    auto response = client.perform(context, get(url));
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, 200) << c.noProxy;
    EXPECT_EQ(proxy.requests().size(), viaProxy + (c.proxied ? 1 : 0)) << c.noProxy;
    EXPECT_EQ(target.requests().size(), direct + (c.proxied ? 0 : 1)) << c.noProxy;
    if (c.proxied) {
      EXPECT_EQ(proxy.requests().back().path, url);  // the absolute form only a proxy gets
      EXPECT_EQ(proxy.requests().back().header("Host"), "instance.test:" + std::to_string(target.port()));
    }
  }
}

TEST(HttpClient, ReachesLoopbackDirectlyEvenWithAProxySet) {
  auto targetStarted = LoopbackServer::start();
  ASSERT_TRUE(targetStarted) << targetStarted.error().text();
  LoopbackServer& target = **targetStarted;
  target.answerAlways("/direct", CannedAnswer::jsonText(200, "{}"));
  HttpClientOptions options = plainOptions();
  options.proxy = {
      .http = "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort()), .https = "", .noProxy = ""};
  HttpClient client(options);
  Context context;
  auto response = client.perform(context, get(target.url() + "/direct"));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(target.requests().size(), 1u);
}

// Through a proxy, credentials over plain http are judged by where the proxy
// would relay them. Nothing here leaves loopback: a refused request never
// reaches the proxy, and one let through gets the proxy's 502, since it opens
// tunnels only.
TEST(HttpClient, JudgesTheDestinationOfCredentialsThroughAProxy) {
  auto proxy = testing::TunnelProxy::start();
  ASSERT_TRUE(proxy) << proxy.error().text();
  struct Case {
    std::string url;
    bool credentials;
    bool privateAllowed;
    std::string refusedAt;  // empty: passed on to the proxy
  };
  const Case cases[] = {
      {.url = "http://198.51.100.7:8080/x", .credentials = true, .privateAllowed = true, .refusedAt = "198.51.100.7"},
      {.url = "http://10.1.2.3:8080/x", .credentials = true, .privateAllowed = false, .refusedAt = "10.1.2.3"},
      {.url = "http://10.1.2.3:8080/x", .credentials = true, .privateAllowed = true, .refusedAt = ""},
      {.url = "http://[fd00::1]:8080/x", .credentials = true, .privateAllowed = false, .refusedAt = "fd00::1"},
      {.url = "http://[2001:db8::1]:8080/x", .credentials = true, .privateAllowed = true, .refusedAt = "2001:db8::1"},
      {.url = "http://198.51.100.7:8080/x", .credentials = false, .privateAllowed = false, .refusedAt = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    HttpClientOptions options = plainOptions();
    options.proxy = {.http = (*proxy)->url(), .https = "", .noProxy = ""};
    options.plainHttpToPrivateNetwork = c.privateAllowed;
    HttpClient client(options);
    Context context;
    HttpRequest request = get(c.url);
    if (c.credentials) request.headers.add("Authorization", "Bearer secret");
    const std::size_t before = (*proxy)->received();
    auto response = client.perform(context, request);
    if (c.refusedAt.empty()) {
      ASSERT_TRUE(response) << response.error().text();
      EXPECT_EQ(response->status, 502);
      EXPECT_GT((*proxy)->received(), before);
      continue;
    }
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text(),
              fmt::format("Get \"{}\": refusing to send credentials over plain http to {}, which is not a loopback "
                          "address: use https, or set OXEL_PLAIN_HTTP_PRIVATE=1 to allow plain http to a private "
                          "network address",
                          c.url, c.refusedAt));
    EXPECT_TRUE(hasKind(response.error(), kRequestNotSent));
    EXPECT_EQ((*proxy)->received(), before);
  }
}

// Looks `host` up through the system resolver in a private network whose one
// name server knows no names, or (`silent`) never answers and the lookup is
// cancelled after 300 ms: the error text, whether it says the host was not
// found or the lookup was cancelled, and for a cancelled one whether it ended
// in under 2 s (the resolver waits 2 s per query).
std::string lookUpInPrivateNetwork(const std::string& host, bool silent) {
  testing::PrivateNetworkFiles files;
  files.resolvConf = "nameserver 127.0.0.1\noptions attempts:1 timeout:2\n";
  return testing::runInPrivateNetwork(files, [&] {
    auto dns = testing::DnsServer::start({.address = "127.0.0.1", .port = 53});
    if (!dns) return "netns: " + dns.error().text();
    if (silent) (*dns)->setBehaviour(host, testing::DnsBehaviour::Silent);
    HttpClient client(plainOptions());
    Context context;
    std::jthread canceller;
    if (silent) {
      canceller = std::jthread([&context] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        context.cancel();
      });
    }
    auto started = std::chrono::steady_clock::now();
    auto response = client.perform(context, get("http://" + host + "/xrpc/x"));
    bool quick = std::chrono::steady_clock::now() - started < std::chrono::seconds(2);
    if (response) return std::string("an answer");
    std::string seen = fmt::format("{}\nnot found: {}, cancelled: {}", response.error().text(),
                                   hasKind(response.error(), kHostNotFound), hasKind(response.error(), kCanceled));
    return silent ? fmt::format("{}, quick: {}", seen, quick) : seen;
  });
}

TEST(HttpClient, ANameThatDoesNotExistIsHostNotFound) {
  OXEL_REQUIRE_PRIVATE_NETWORK();
  EXPECT_EQ(lookUpInPrivateNetwork("no-such-host.test", false),
            "Get \"http://no-such-host.test/xrpc/x\": lookup no-such-host.test: no such host\n"
            "not found: true, cancelled: false");
}

TEST(HttpClient, CancellationEndsAPendingNameLookup) {
  OXEL_REQUIRE_PRIVATE_NETWORK();
  std::string seen = lookUpInPrivateNetwork("slow-to-resolve.test", true);
  EXPECT_TRUE(seen.ends_with("\nnot found: false, cancelled: true, quick: true")) << seen;
}

}  // namespace
}  // namespace oxel
