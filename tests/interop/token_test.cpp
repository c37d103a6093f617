// The instance of these tests has to refuse what a real instance refuses, or
// the end-to-end tests would pass with any token at all.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "jwt.h"
#include "nsids.h"
#include "stack.h"

namespace oxel::testing {
namespace {

using namespace testing::nsid;

// A service-auth token that the reference PDS mints for alice, good for
// `lifetime` seconds.
std::string mint(const std::string& aud, const std::string& lxm, std::time_t lifetime = 600) {
  InteropStack& stack = interopStack();
  const InteropAccount& alice = stack.account("alice");
  auto session = stack.pdsProcedure("com.atproto.server.createSession",
                                    {{"identifier", alice.did}, {"password", alice.appPassword}});
  if (!session) return "createSession failed: " + session.error().text();
  std::string exp = std::to_string(std::time(nullptr) + lifetime);
  auto token = stack.pdsQuery("com.atproto.server.getServiceAuth", {{"aud", aud}, {"exp", exp}, {"lxm", lxm}},
                              (*session)["accessJwt"].get<std::string>());
  if (!token) return "getServiceAuth failed: " + token.error().text();
  return (*token)["token"].get<std::string>();
}

// The token with one character of its signature changed.
std::string withBrokenSignature(std::string token) {
  char& last = token[token.size() - 2];
  last = last == 'A' ? 'B' : 'A';
  return token;
}

struct TokenCase {
  const char* name;
  std::string token;
  int status;
  const char* error;
};

TEST(InstanceTokens, OnlyTheRightTokenPasses) {
  InteropStack& stack = interopStack();
  std::string own = stack.instanceDid();
  std::string good = mint(own, kDelete);
  // The shortest lifetime the PDS hands out, then waited out.
  std::string expired = mint(own, kDelete, 1);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const TokenCase cases[] = {
      {"right audience and method", good, 400, "FileNotFound"},
      {"other method", mint(own, kUpload), 401, "BadJwtLexiconMethod"},
      {"other audience", mint("did:web:elsewhere.test", kDelete), 401, "BadJwtAudience"},
      {"broken signature", withBrokenSignature(good), 401, "BadJwtSignature"},
      {"expired", expired, 401, "JwtExpired"},
      {"no token", "", 401, "AuthMissing"},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = stack.instanceCall(kDelete, c.token, R"({"cid":"bafkreiaaaa"})");
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(answer->first, c.status);
    EXPECT_EQ(answer->second.value("error", ""), c.error) << answer->second.dump();
  }
}

}  // namespace
}  // namespace oxel::testing
