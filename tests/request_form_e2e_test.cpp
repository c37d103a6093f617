// The form of what the binary sends and says: every call, the refresh
// included, goes to "/xrpc/NSID" on the host whatever path its URL has; JSON
// bodies declare their length; a server URL with credentials in it is
// refused before it can reach a record; and an answer that is no JSON is
// reported without quoting it.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e.h"
#include "nsids.h"

namespace oxel {
namespace {

using testing::CannedAnswer;
using testing::E2eTest;
using testing::LoopbackServer;
using testing::ProcessResult;
using testing::RecordedRequest;

using namespace testing::nsid;

class RequestFormE2e : public E2eTest {
 protected:
  std::string reference() { return writeFile("ref.json", R"({"cid":{"$link":"bafkreiaaa"}})"); }
  std::vector<std::string> paths(const LoopbackServer& server) {
    std::vector<std::string> out;
    for (const RecordedRequest& request : server.requests()) out.push_back(request.path);
    return out;
  }
};

TEST_F(RequestFormE2e, TheRefreshGoesWhereEveryOtherCallGoes) {
  const std::string did = sandbox().user().did;
  const nlohmann::json original = *sandbox().document(did);
  for (const char* suffix : {"", "/", "/base", "/base/"}) {
    SCOPED_TRACE(std::string("endpoint with \"") + suffix + "\"");
    nlohmann::json document = original;
    document["service"][0]["serviceEndpoint"] = sandbox().pds().url() + suffix;
    sandbox().replaceDocument(did, document);
    sandbox().pds().clearRecords();
    sandbox().pds().answerOnce(kMint, CannedAnswer::xrpcError(400, "ExpiredToken", "Token has expired"));
    sandbox().instance().answerOnce(kPin, CannedAnswer::json(200, {{"state", "queued"}}));
    ProcessResult r = run({"pin", reference()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(paths(sandbox().pds()),
                ::testing::ElementsAre(std::string("/xrpc/") + kLogin, std::string("/xrpc/") + kMint,
                                       std::string("/xrpc/") + kRefresh, std::string("/xrpc/") + kMint));
  }
}

// Some ingresses refuse a chunked body with 411; a JSON body is never sent
// so.
TEST_F(RequestFormE2e, JsonBodiesDeclareTheirLength) {
  sandbox().instance().answerAlways(kPin, CannedAnswer::json(200, {{"state", "queued"}}));
  sandbox().instance().answerAlways(kDelete, CannedAnswer::json(200, {{"contentDeleted", true}}));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"pin", reference()}, std::vector<std::string>{"delete", "bafkreiaaa"}}) {
    ProcessResult r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  std::vector<RecordedRequest> posts;
  for (LoopbackServer* server : {&sandbox().pds(), &sandbox().instance()}) {
    for (const RecordedRequest& request : server->requests()) {
      if (request.method == "POST") posts.push_back(request);
    }
  }
  ASSERT_EQ(posts.size(), 4u);  // two logins, a pin and a delete
  for (const RecordedRequest& post : posts) {
    SCOPED_TRACE(post.path);
    EXPECT_FALSE(post.body.empty());
    EXPECT_EQ(post.header("Content-Length"), std::to_string(post.body.size()));
    EXPECT_EQ(post.header("Transfer-Encoding"), "");
  }
}

// Every record names the server among its providers; one with a user name
// or password in it would publish them.
TEST_F(RequestFormE2e, AServerUrlWithCredentialsIsRefusedBeforeAnyRequest) {
  const std::string host = fmt::format("127.0.0.1:{}", sandbox().instance().port());
  const std::string userOnly = "http://someone@" + host;
  const std::string withPassword = "http://someone:hunter2@" + host;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
  };
  const Case cases[] = {
      {.name = "flag with a user", .args = {"delete", "--server", userOnly, "bafkreiaaa"}, .env = {}},
      {.name = "variable with user and password",
       .args = {"delete", "bafkreiaaa"},
       .env = {{"OXEL_SERVER", withPassword}}},
      {.name = "upload with user and password", .args = {"upload", "--server", withPassword, reference()}, .env = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = run(c.args, testing::withEnv(c.env));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, fmt::format("oxel: --server (or OXEL_SERVER) \"http://xxxxx@{}\" must not carry a user name or "
                                 "password: it is written into every file reference\n",
                                 host));
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
  }
  EXPECT_TRUE(sandbox().plc().requests().empty());
  EXPECT_TRUE(sandbox().pds().requests().empty());
  EXPECT_TRUE(sandbox().instance().requests().empty());
}

// The answer of a login carries tokens; when it breaks off in the middle of
// one, the error tells where and why, and quotes none of it.
TEST_F(RequestFormE2e, AnAnswerThatIsNoJsonIsNotQuoted) {
  const std::string token = "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJkaWQ6cGxjOnNlY3JldCJ9.c2lnbmF0dXJl";
  struct Case {
    const char* name;
    std::string body;
    std::string cause;
  };
  const Case cases[] = {
      {.name = "a control character inside the token",
       .body = "{\"accessJwt\":\"" + token + "\x01\"}",
       .cause =
           "invalid JSON at offset 80: syntax error while parsing value - invalid string: control character U+0001 "
           "(SOH) must be escaped to \\u0001"},
      {.name = "an escape that is none",
       .body = "{\"accessJwt\":\"" + token + "\\q\"}",
       .cause =
           "invalid JSON at offset 81: syntax error while parsing value - invalid string: forbidden character after "
           "backslash"},
      {.name = "the token without quotes",
       .body = "{\"accessJwt\":" + token + "}",
       .cause = "invalid JSON at offset 13: syntax error while parsing value - invalid literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox().pds().answerOnce(kLogin, CannedAnswer::text(200, "application/json", c.body));
    ProcessResult r = run({"delete", "bafkreiaaa"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, fmt::format("oxel: logging in as {}: failed decoding JSON response body: {}\n",
                                 sandbox().user().did, c.cause));
    EXPECT_EQ(r.err.find("c2lnbmF0dXJl"), std::string::npos);
  }
}

}  // namespace
}  // namespace oxel
