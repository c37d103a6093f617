#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "e2e.h"
#include "nsids.h"

namespace oxel {
namespace {

using testing::Account;
using testing::CannedAnswer;
using testing::E2eTest;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::withEnv;

using namespace testing::nsid;

class DeleteE2e : public E2eTest {
 protected:
  // Stores content at the instance with a claim of `account`, the way an
  // upload by that account would; the test talks to the instance itself so
  // that only delete's own traffic is the binary's.
  std::string storeAs(const Account& account, const std::string& bytes) {
    const std::string token =
        sandbox().serviceToken({account.did, sandbox().instanceDid(), kUpload, testing::unixNow() + 600});
    httplib::Client client(sandbox().instance().url());
    httplib::Result res = client.Post(std::string("/xrpc/") + kUpload, {{"Authorization", "Bearer " + token}}, bytes,
                                      "application/octet-stream");
    if (!res || res->status != 200) {
      ADD_FAILURE() << "upload for the test failed";
      return "";
    }
    return nlohmann::json::parse(res->body)["blob"]["ref"]["$link"].get<std::string>();
  }

  static ProcessOptions as(const Account& account) {
    return withEnv({{"OXEL_USER", account.did}, {"OXEL_APP_PASSWORD", account.password}});
  }
};

// Two accounts hold claims on one file: the first delete releases a claim
// only, the second removes the content, and a third is refused.
TEST_F(DeleteE2e, ReportsWhetherTheLastClaimWent) {
  const Account alice = sandbox().user();
  const Account bob = sandbox().addAccount();
  const std::string cid = storeAs(alice, "shared bytes");
  ASSERT_FALSE(cid.empty());
  ProcessResult pinned = run({"pin", writeFile("ref.json", R"({"cid":{"$link":")" + cid + R"("}})")}, as(bob));
  ASSERT_EQ(pinned.exitCode, 0) << pinned.err;

  ProcessResult first = run({"delete", cid}, as(alice));
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out, cid + ": claim released (content still served for other claimants)\n");
  EXPECT_EQ(first.err, "");
  EXPECT_TRUE(sandbox().storedFile(cid));

  ProcessResult last = run({"delete", cid}, as(bob));
  EXPECT_EQ(last.exitCode, 0) << last.err;
  EXPECT_EQ(last.out, cid + ": content deleted (last claim released)\n");
  EXPECT_FALSE(sandbox().storedFile(cid));

  ProcessResult again = run({"delete", cid}, as(bob));
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.err, "oxel: FileNotFound: no file with this CID is held for the caller\n");
}

// Several CIDs over one login, one line each in order; the instance's refusal
// of one stops the run there, so the CIDs after it keep their claims.
TEST_F(DeleteE2e, SeveralCidsOverOneLoginStopAtTheFirstRefusal) {
  const Account alice = sandbox().user();
  const std::string c1 = storeAs(alice, "one");
  const std::string c2 = storeAs(alice, "two");
  const std::string c3 = storeAs(alice, "three");
  ASSERT_FALSE(c1.empty() || c2.empty() || c3.empty());
  const std::string notHeld = storeAs(sandbox().addAccount(), "held by another account");
  sandbox().pds().clearRecords();

  ProcessResult all = run({"delete", c1, c2, c3}, as(alice));
  EXPECT_EQ(all.exitCode, 0) << all.err;
  EXPECT_EQ(all.out, c1 + ": content deleted (last claim released)\n" + c2 +
                         ": content deleted (last claim released)\n" + c3 +
                         ": content deleted (last claim released)\n");
  EXPECT_EQ(all.err, "");
  EXPECT_EQ(sandbox().pds().calls(kLogin), 1u);
  EXPECT_EQ(sandbox().pds().calls(kMint), 3u);
  EXPECT_EQ(sandbox().instance().calls(kDelete), 3u);

  const std::string d1 = storeAs(alice, "four");
  const std::string d3 = storeAs(alice, "five");
  sandbox().pds().clearRecords();
  sandbox().instance().clearRecords();
  ProcessResult refused = runStoppingPartway(sandbox(), {"delete", d1, notHeld, d3}, as(alice));
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, d1 + ": content deleted (last claim released)\n");
  // Which CID failed, and which was never tried.
  EXPECT_EQ(refused.err,
            fmt::format("oxel: FileNotFound: no file with this CID is held for the caller\n"
                        "hint: entry 2 of 3 ({}) failed; 1 result printed before it; entry 3 not started\n",
                        notHeld));
  EXPECT_EQ(sandbox().pds().calls(kLogin), 1u);
  EXPECT_EQ(sandbox().instance().calls(kDelete), 2u);
  EXPECT_TRUE(sandbox().storedFile(d3));
  EXPECT_TRUE(sandbox().storedFile(notHeld));
}

TEST_F(DeleteE2e, SendsTheCidAsTypedAndReadsTheAnswer) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string answer;
    std::string sent;
    std::string printed;
  };
  const std::string released = ": claim released (content still served for other claimants)\n";
  const Case cases[] = {
      {.name = "content deleted",
       .args = {"delete", "bafkreiaaa"},
       .answer = R"({"contentDeleted":true})",
       .sent = R"({"cid":"bafkreiaaa"})",
       .printed = "bafkreiaaa: content deleted (last claim released)\n"},
      {.name = "claim released",
       .args = {"delete", "bafkreiaaa"},
       .answer = R"({"contentDeleted":false})",
       .sent = R"({"cid":"bafkreiaaa"})",
       .printed = "bafkreiaaa" + released},
      {.name = "a missing member counts as no",
       .args = {"delete", "bafkreiaaa"},
       .answer = R"({"other":true})",
       .sent = R"({"cid":"bafkreiaaa"})",
       .printed = "bafkreiaaa" + released},
      {.name = "an empty CID is still one argument",
       .args = {"delete", ""},
       .answer = "{}",
       .sent = R"({"cid":""})",
       .printed = released},
      {.name = "any syntax, escaped only on the wire",
       .args = {"delete", " Not a <CID> & more "},
       .answer = "{}",
       .sent = R"({"cid":" Not a \u003cCID\u003e \u0026 more "})",
       .printed = " Not a <CID> & more " + released},
      {.name = "control bytes are sent as typed and escaped in the line, which stays one line",
       .args = {"delete", "bafk\x1b]0;owned\x07\nbafkreiforged: content deleted"},
       .answer = "{}",
       .sent = R"({"cid":"bafk\u001b]0;owned\u0007\nbafkreiforged: content deleted"})",
       .printed = "bafk\\x1b]0;owned\\a\\nbafkreiforged: content deleted" + released},
      {.name = "after -- a dash is the CID",
       .args = {"delete", "--", "-x"},
       .answer = "{}",
       .sent = R"({"cid":"-x"})",
       .printed = "-x" + released},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox().instance().clearRecords();
    sandbox().instance().answerOnce(kDelete, CannedAnswer::text(200, "application/json", c.answer));
    ProcessResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.printed);
    const auto requests = sandbox().instance().requests(kDelete);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, c.sent);
  }
}

TEST_F(DeleteE2e, InstanceFailuresAsTheUserReadsThem) {
  struct Case {
    const char* name;
    std::optional<CannedAnswer> answer;  // none: the sandbox's own judgement
    std::string cid;
    std::string err;
  };
  const Case cases[] = {
      {.name = "refused by the instance",
       .answer = std::nullopt,
       .cid = "not-a-cid",
       .err = "oxel: InvalidCid: not a CID: not-a-cid\n"},
      {.name = "error page from a proxy",
       .answer = CannedAnswer::text(502, "text/html", "<html>Bad Gateway</html>"),
       .cid = "bafkreiaaa",
       .err = "oxel: delete: API request failed (HTTP 502)\n"},
      {.name = "error body without a name",
       .answer = CannedAnswer::json(400, {{"message", "hidden"}}),
       .cid = "bafkreiaaa",
       .err = "oxel: delete: API request failed (HTTP 400)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) sandbox().instance().answerOnce(kDelete, *c.answer);
    ProcessResult r = run({"delete", c.cid});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// The claim is gone once the instance said so; a lost report changes nothing.
// With the instance on the PDS's origin, a delete would ride the connection
// its token came over. The instance acts on it and hangs up without an
// answer: sent again behind the command's back, it would fail as if the
// claim had never been there. It goes on a connection of its own and
// reaches the instance once.
TEST_F(DeleteE2e, ADeleteTheInstanceDroppedAfterActingIsSentOnce) {
  sandbox().pds().faultOnce(kDelete, testing::Fault::disconnect());
  sandbox().pds().answerAlways(kDelete, CannedAnswer::xrpcError(400, "NotFound", "no such claim"));
  ProcessResult r = run({"delete", "--retry", "3", "bafkreiaaa"}, withEnv({{"OXEL_SERVER", sandbox().pds().url()}}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.find("NotFound"), std::string::npos) << r.err;
  EXPECT_EQ(sandbox().pds().calls(kDelete), 1u);
}

TEST_F(DeleteE2e, UnwritableResultLineStillSucceeds) {
  sandbox().instance().answerOnce(kDelete, CannedAnswer::json(200, {{"contentDeleted", true}}));
  ProcessResult r = runWithStdout("/dev/full", {"delete", "bafkreiaaa"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sandbox().instance().calls(kDelete), 1u);
}

}  // namespace
}  // namespace oxel
