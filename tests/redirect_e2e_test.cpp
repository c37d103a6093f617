// Where the binary lets a server send it: a redirect within the server's own
// origin is followed, while a request that carries the app password, a token
// or a body for that server never follows one to another host, port or
// scheme, and nothing ever goes from https down to http.

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e.h"
#include "nsids.h"
#include "test_ca.h"

namespace oxel {
namespace {

using testing::CannedAnswer;
using testing::E2eTest;
using testing::LoopbackServer;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RecordedRequest;

using namespace testing::nsid;

const CannedAnswer kExpired = CannedAnswer::xrpcError(400, "ExpiredToken", "Token has expired");

// One kind of request that carries a secret: which command sends it, to
// which server and method, and how the message of its failure begins.
struct Kind {
  const char* name;
  const char* nsid;
  bool onPds;
  std::vector<std::string> (*args)(const std::string& file);
  // Sets up what must happen before the call is made (a refresh needs an
  // expired token).
  void (*arrange)(testing::Sandbox&);
  std::string (*errorPrefix)(const std::string& did);
};

std::vector<std::string> pinArgs(const std::string& file) {
  return {"pin", file};
}
std::vector<std::string> uploadArgs(const std::string& file) {
  return {"upload", file};
}
std::vector<std::string> deleteArgs(const std::string&) {
  return {"delete", "bafkreiaaa"};
}
void nothing(testing::Sandbox&) {}
void expireOnce(testing::Sandbox& s) {
  s.pds().answerOnce(kMint, kExpired);
}
std::string loggingIn(const std::string& did) {
  return fmt::format("logging in as {}: ", did);
}
std::string minting(const std::string&) {
  return "minting a service auth token for dev.oxel.repo.pinFile: ";
}
std::string bare(const std::string&) {
  return "";
}
std::string pinning(const std::string&) {
  return "pin: ";
}
std::string deleting(const std::string&) {
  return "delete: ";
}

const Kind kKinds[] = {
    {.name = "login", .nsid = kLogin, .onPds = true, .args = pinArgs, .arrange = nothing, .errorPrefix = loggingIn},
    {.name = "refresh",
     .nsid = kRefresh,
     .onPds = true,
     .args = pinArgs,
     .arrange = expireOnce,
     .errorPrefix = minting},
    {.name = "upload", .nsid = kUpload, .onPds = false, .args = uploadArgs, .arrange = nothing, .errorPrefix = bare},
    {.name = "pin", .nsid = kPin, .onPds = false, .args = pinArgs, .arrange = nothing, .errorPrefix = pinning},
    {.name = "delete",
     .nsid = kDelete,
     .onPds = false,
     .args = deleteArgs,
     .arrange = nothing,
     .errorPrefix = deleting},
};

std::string refusal(const std::string& target, int port) {
  return fmt::format(
      "refused a redirect to another host, port or scheme: \"{}\" (the request carries credentials or a body meant "
      "for 127.0.0.1:{} only)",
      target, port);
}

class RedirectE2e : public E2eTest {
 protected:
  LoopbackServer& serverOf(const Kind& kind) { return kind.onPds ? sandbox().pds() : sandbox().instance(); }

  // The command's file: one to upload, or a reference to pin. A pin or a
  // delete that gets through is answered as done.
  std::string file(const Kind& kind) {
    if (kind.nsid == std::string(kUpload)) return writeFile("photo.txt", "the bytes of the file");
    sandbox().instance().answerAlways(kPin, CannedAnswer::json(200, {{"state", "queued"}}));
    sandbox().instance().answerAlways(kDelete, CannedAnswer::json(200, {{"contentDeleted", false}}));
    return writeFile("ref.json", R"({"cid":{"$link":"bafkreiaaa"}})");
  }
};

TEST_F(RedirectE2e, SameOriginIsFollowedWithBodyAndCredentialsAnotherOriginIsRefused) {
  auto elsewhereStarted = LoopbackServer::start({.name = "elsewhere"});
  ASSERT_TRUE(elsewhereStarted) << elsewhereStarted.error().text();
  LoopbackServer& elsewhere = **elsewhereStarted;
  enum class Target { SameOrigin, OtherPort, OtherHost };
  for (const Kind& kind : kKinds) {
    for (Target target : {Target::SameOrigin, Target::OtherPort, Target::OtherHost}) {
      LoopbackServer& server = serverOf(kind);
      const std::string path = std::string("/xrpc/") + kind.nsid;
      std::string location = server.url() + path + "?again=1";
      if (target == Target::OtherPort) location = elsewhere.url() + path;
      if (target == Target::OtherHost) location = fmt::format("http://localhost:{}{}", server.port(), path);
      SCOPED_TRACE(fmt::format("{} to {}", kind.name, location));
      for (LoopbackServer* s : {&sandbox().pds(), &sandbox().instance()}) {
        s->clearProgramming();
        s->clearRecords();
      }
      std::string input = file(kind);
      kind.arrange(sandbox());
      server.answerOnce(kind.nsid, CannedAnswer::redirect(307, location));

      ProcessResult r = run(kind.args(input));
      std::vector<RecordedRequest> calls = server.requests(kind.nsid);
      EXPECT_TRUE(elsewhere.requests().empty());
      if (target == Target::SameOrigin) {
        EXPECT_EQ(r.exitCode, 0) << r.err;
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].query, "again=1");
        EXPECT_EQ(calls[1].method, "POST");
        EXPECT_EQ(calls[1].body, calls[0].body);
        EXPECT_EQ(calls[1].header("Authorization"), calls[0].header("Authorization"));
        continue;
      }
      EXPECT_EQ(r.exitCode, 1);
      ASSERT_EQ(calls.size(), 1u) << "the redirect was followed";
      const std::string url = server.url() + path;
      EXPECT_EQ(r.err, fmt::format("oxel: {}Post \"{}\": {}\n", kind.errorPrefix(sandbox().user().did), url,
                                   refusal(location, server.port())));
      EXPECT_EQ(r.out, "");
    }
  }
}

// The server the call goes to speaks https and points to plain http: for
// the login, a PDS found through the DID document; for a refresh, a PDS that
// logged the user in; for the instance's methods, OXEL_SERVER. The plain
// http server it points to, the sandbox's own, must receive nothing.
TEST_F(RedirectE2e, NothingFollowsFromHttpsToHttp) {
  testing::TempDir dir;
  testing::TestCertificate certificate = testing::makeTestCertificate(dir);
  const std::string did = sandbox().user().did;
  const nlohmann::json original = *sandbox().document(did);
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    auto frontStarted = LoopbackServer::start({.name = "front", .certificate = &certificate});
    ASSERT_TRUE(frontStarted) << frontStarted.error().text();
    LoopbackServer& front = **frontStarted;
    LoopbackServer& server = serverOf(kind);
    server.clearRecords();
    const std::string path = std::string("/xrpc/") + kind.nsid;
    const std::string location = server.url() + path;
    front.answerAlways(path, CannedAnswer::redirect(307, location));
    ProcessOptions options;
    options.env["SSL_CERT_FILE"] = certificate.caFile;
    if (kind.onPds) {
      nlohmann::json document = *sandbox().document(did);
      document["service"][0]["serviceEndpoint"] = front.url();
      sandbox().replaceDocument(did, document);
    } else {
      options.env["OXEL_SERVER"] = front.url();
    }
    if (kind.nsid == std::string(kRefresh)) {
      front.answerAlways(kLogin, CannedAnswer::json(200, {{"accessJwt", "access-1"},
                                                          {"refreshJwt", "refresh-1"},
                                                          {"did", did},
                                                          {"handle", "handle.invalid"}}));
      front.answerAlways(kMint, kExpired);
    }
    std::string input = file(kind);
    ProcessResult r = run(kind.args(input), options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, fmt::format("oxel: {}Post \"{}{}\": refused a redirect from https to http: \"{}\"\n",
                                 kind.errorPrefix(did), front.url(), path, location));
    EXPECT_EQ(server.calls(kind.nsid), 0u);
    EXPECT_EQ(front.requests().back().path, path);
    sandbox().replaceDocument(did, original);
  }
}

}  // namespace
}  // namespace oxel
