#include "net/redirect.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http_requests.h"
#include "loopback_server.h"
#include "open_file.h"
#include "process.h"
#include "test_ca.h"

namespace oxel {
namespace {

using testing::CannedAnswer;
using testing::get;
using testing::LoopbackServer;
using testing::OpenFile;
using testing::plainOptions;
using testing::post;
using testing::RecordedRequest;
using testing::TempDir;

// A 307 or 308 repeats the request with its body, which for a file means
// rewinding it through the re-opener; the bytes must arrive whole again.
TEST(HttpClient, RepeatsAFileBodyOnA307Or308) {
  for (int status : {307, 308}) {
    auto started = LoopbackServer::start();
    ASSERT_TRUE(started) << started.error().text();
    LoopbackServer& server = **started;
    server.answerAlways("/first", CannedAnswer::redirect(status, "/second"));
    server.answerAlways("/second", CannedAnswer::jsonText(200, "{}"));
    HttpClient client(plainOptions());
    Context context;
    std::string content(300000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    OpenFile file(content);
    HttpRequest request{
        .method = "POST", .url = server.url() + "/first", .contentLength = static_cast<std::int64_t>(content.size())};
    request.headers.set("Content-Type", "application/octet-stream");
    request.body = RequestBody::fromFd(file.fd.get());
    request.reopenBody = reopenFromStart(file.fd.get());
    auto response = client.perform(context, request);
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, 200);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << status;
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, "/second");
    EXPECT_EQ(requests[1].body.size(), content.size());
    EXPECT_TRUE(requests[1].body == content) << status;
  }
}

TEST(HttpClient, CannotRepeatABodyWithoutAReopener) {
  auto started = LoopbackServer::start();
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  server.answerAlways("/first", CannedAnswer::redirect(307, "/second"));
  server.answerAlways("/second", CannedAnswer::jsonText(200, "{}"));
  HttpClient client(plainOptions());
  Context context;
  OpenFile file("once");
  HttpRequest request{.method = "POST", .url = server.url() + "/first", .contentLength = 4};
  request.body = RequestBody::fromFd(file.fd.get());
  auto response = client.perform(context, request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(),
            "Post \"" + server.url() + "/first\": the request body cannot be sent a second time");
}

TEST(HttpClient, TurnsAPostIntoAGetOn301To303) {
  for (int status : {301, 302, 303}) {
    auto started = LoopbackServer::start();
    ASSERT_TRUE(started) << started.error().text();
    LoopbackServer& server = **started;
    server.answerAlways("/first", CannedAnswer::redirect(status, "/second"));
    server.answerAlways("/second", CannedAnswer::jsonText(200, "{\"ok\":true}"));
    HttpClient client(plainOptions());
    Context context;
    HttpRequest request = post(server.url() + "/first", "{\"a\":1}");
    auto response = client.perform(context, request);
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->body, "{\"ok\":true}");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET") << status;
    EXPECT_EQ(requests[1].body, "");
    EXPECT_FALSE(requests[1].hasHeader("Transfer-Encoding"));
  }
}

// What a redirect may take along: a request without credentials or body
// goes anywhere but from https down to http; one with either stays on its
// origin (scheme, host and port), where it keeps both.
TEST(HttpClient, FollowsARedirectOnlyWhereItsSecretsMayGo) {
  TempDir dir;
  auto certificate = testing::makeTestCertificate(dir);
  std::vector<std::unique_ptr<LoopbackServer>> servers;
  for (const testing::ServerOptions& options :
       {testing::ServerOptions{.name = "first"}, {.name = "second"}, {.name = "secure", .certificate = &certificate}}) {
    auto started = LoopbackServer::start(options);
    ASSERT_TRUE(started) << started.error().text();
    servers.push_back(std::move(*started));
  }
  LoopbackServer& first = *servers[0];
  LoopbackServer& second = *servers[1];
  LoopbackServer& secure = *servers[2];
  HttpClientOptions options = plainOptions();
  options.caFile = certificate.caFile;
  HttpClient client(options);
  Context context;
  enum class Kind { Plain, Credentials, Body };
  struct Target {
    const char* name;
    LoopbackServer& from;
    std::string location;
    LoopbackServer& lands;
    bool plainOnly;  // followed only by a request without secrets
    bool never;      // followed by no request at all
  };
  const Target targets[] = {
      {.name = "same origin",
       .from = first,
       .location = first.url() + "/landed",
       .lands = first,
       .plainOnly = false,
       .never = false},
      {.name = "other port",
       .from = first,
       .location = second.url() + "/landed",
       .lands = second,
       .plainOnly = true,
       .never = false},
      {.name = "other host",
       .from = first,
       .location = "http://localhost:" + std::to_string(first.port()) + "/landed",
       .lands = first,
       .plainOnly = true,
       .never = false},
      {.name = "https to http",
       .from = secure,
       .location = first.url() + "/landed",
       .lands = first,
       .plainOnly = true,
       .never = true},
  };
  for (LoopbackServer* server : {&first, &second}) server->answerAlways("/landed", CannedAnswer::jsonText(200, "{}"));
  for (const Target& target : targets) {
    for (Kind kind : {Kind::Plain, Kind::Credentials, Kind::Body}) {
      SCOPED_TRACE(fmt::format("{}, kind {}", target.name, static_cast<int>(kind)));
      target.from.answerOnce("/start", CannedAnswer::redirect(307, target.location));
      HttpRequest request = kind == Kind::Body ? post(target.from.url() + "/start", "{\"password\":\"p\"}")
                                               : get(target.from.url() + "/start");
      if (kind == Kind::Credentials) request.headers.set("Authorization", "Bearer secret-token");
      std::size_t landedBefore = target.lands.calls("/landed");
      auto response = client.perform(context, request);
      bool followed = !target.never && (kind == Kind::Plain || !target.plainOnly);
      std::size_t landed = target.lands.calls("/landed") - landedBefore;
      if (followed) {
        ASSERT_TRUE(response) << response.error().text();
        ASSERT_EQ(landed, 1u);
        RecordedRequest last = target.lands.requests("/landed").back();
        EXPECT_EQ(last.header("Authorization"), kind == Kind::Credentials ? "Bearer secret-token" : "");
        EXPECT_EQ(last.body, kind == Kind::Body ? "{\"password\":\"p\"}" : "");
        continue;
      }
      ASSERT_FALSE(response);
      EXPECT_EQ(landed, 0u);
      std::string cause = target.never ? fmt::format("refused a redirect from https to http: \"{}\"", target.location)
                                       : fmt::format(
                                             "refused a redirect to another host, port or scheme: \"{}\" (the request "
                                             "carries credentials or a body meant for 127.0.0.1:{} only)",
                                             target.location, target.from.port());
      EXPECT_EQ(response.error().text(),
                fmt::format("{} \"{}/start\": {}", kind == Kind::Body ? "Post" : "Get", target.from.url(), cause));
    }
  }
}

TEST(HttpClient, NamesARefusedTargetWithoutItsUserInformation) {
  auto started = LoopbackServer::start();
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  server.answerAlways("/start", CannedAnswer::redirect(302, "http://someone:hunter2@127.0.0.2:1/x"));
  HttpClient client(plainOptions());
  Context context;
  HttpRequest request = get(server.url() + "/start");
  request.headers.set("Authorization", "Bearer t");
  auto response = client.perform(context, request);
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().text().find("\"http://xxxxx@127.0.0.2:1/x\""), std::string::npos)
      << response.error().text();
  EXPECT_EQ(response.error().text().find("someone"), std::string::npos);
}

TEST(HttpClient, StopsAfterTenRedirects) {
  auto started = LoopbackServer::start();
  ASSERT_TRUE(started) << started.error().text();
  LoopbackServer& server = **started;
  server.answerAlways("/loop", CannedAnswer::redirect(302, "/loop"));
  HttpClient client(plainOptions());
  Context context;
  auto response = client.perform(context, get(server.url() + "/loop"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(), "Get \"" + server.url() + "/loop\": stopped after 10 redirects");
  EXPECT_EQ(server.requests().size(), 11u);
}

}  // namespace
}  // namespace oxel
