#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "cid.h"
#include "interop.h"

namespace oxel::testing {
namespace {

struct HandleCase {
  const char* account;
  bool txtRecord;  // the private network's name server holds _atproto.HANDLE
};

class InteropHandles : public InteropTest, public ::testing::WithParamInterface<HandleCase> {};

bool askedForTxt(DnsServer& dns, const std::string& name) {
  auto queries = dns.queries();
  return std::any_of(queries.begin(), queries.end(), [&](const DnsQuery& q) {
    return q.name == name && q.type == static_cast<std::uint16_t>(DnsType::Txt);
  });
}

// Logging in by handle: the handle leads to the PDS's account, over DNS when
// a TXT record names the DID, else over HTTPS from the PDS itself.
TEST_P(InteropHandles, LoginByHandleReachesTheAccount) {
  const InteropAccount& account = stack().account(GetParam().account);
  stack().dns().clearQueries();
  auto wellKnownBefore = stack().wellKnownRequests(account.handle);
  ASSERT_TRUE(wellKnownBefore.has_value());
  std::string content = "uploaded as " + account.handle + "\n";

  ProcessResult result = run({"upload", writeFile("by-handle.txt", content)}, account.handle, account.password);
  ASSERT_EQ(result.exitCode, 0) << result.err;

  auto stored = stack().storedFile(rawCid(content));
  ASSERT_TRUE(stored.has_value() && stored->is_object());
  EXPECT_EQ(stored->value("claimants", nlohmann::json()), nlohmann::json::array({account.did}));
  EXPECT_TRUE(askedForTxt(stack().dns(), "_atproto." + account.handle));
  int wellKnown = *stack().wellKnownRequests(account.handle) - *wellKnownBefore;
  EXPECT_EQ(wellKnown, GetParam().txtRecord ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Paths, InteropHandles, ::testing::Values(HandleCase{"alice", true}, HandleCase{"wes", false}),
                         [](const auto& param) { return std::string(param.param.account); });

}  // namespace
}  // namespace oxel::testing
