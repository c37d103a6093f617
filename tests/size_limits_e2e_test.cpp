// How much the binary lets others make it read: an answer of the PDS, the
// instance or the PLC directory past its cap, or one JSON value of the
// user's input past its cap, fails the command at once instead of filling
// memory. An endless answer or input would otherwise never end the test.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e.h"
#include "nsids.h"

namespace oxel {
namespace {

using testing::CannedAnswer;
using testing::E2eTest;
using testing::Fault;
using testing::LoopbackServer;
using testing::ProcessResult;

using namespace testing::nsid;
// Both caps enter the expected error text as plain byte counts, 4194304 and 65536, so they must
// equal the limits the binary enforces or the exact comparison below fails.
constexpr std::size_t kXrpcCap = 4u << 20;
constexpr std::size_t kDidDocumentCap = 64u << 10;

class SizeLimitsE2e : public E2eTest {
 protected:
  std::string reference() { return writeFile("ref.json", R"({"cid":{"$link":"bafkreiaaa"}})"); }

  // The binary fed by a shell pipeline on standard input.
  ProcessResult runFedBy(const std::string& producer, const std::vector<std::string>& args) {
    // The shell takes OXEL_BINARY as $0 and the entries of args as "$@", so arguments reach the
    // binary unsplit and need no quoting; only the producer is shell text. The binary ends the
    // pipeline and replaces its shell through exec, so the exit status seen here is the binary's
    // own.
    std::vector<std::string> argv{"/bin/sh", "-c", producer + " | exec \"$0\" \"$@\"", OXEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult result = testing::runProcess(argv, testing::withEnv(testing::sandboxEnv(sandbox())));
    EXPECT_TRUE(testing::ranCleanly(result, sandbox()));
    return result;
  }
};

TEST_F(SizeLimitsE2e, AnAnswerPastItsCapFailsTheCommand) {
  const std::string did = sandbox().user().did;
  struct Where {
    const char* name;
    LoopbackServer& server;
    std::string target;
    std::string request;  // as the error names it
    std::size_t cap;
    std::string prefix;
  };
  // Each row pairs a server with the target to spoil and the context the error must carry. The
  // directory row expects two contexts in front of the request, because its lookup runs inside the
  // login.
  const Where places[] = {
      {.name = "PDS",
       .server = sandbox().pds(),
       .target = kLogin,
       .request = "Post \"" + sandbox().pds().url() + "/xrpc/" + kLogin + "\"",
       .cap = kXrpcCap,
       .prefix = fmt::format("logging in as {}: ", did)},
      {.name = "instance",
       .server = sandbox().instance(),
       .target = kPin,
       .request = "Post \"" + sandbox().instance().url() + "/xrpc/" + kPin + "\"",
       .cap = kXrpcCap,
       .prefix = "pin: "},
      {.name = "PLC directory",
       .server = sandbox().plc(),
       .target = "/" + did,
       .request = "Get \"" + sandbox().plc().url() + "/" + did + "\"",
       .cap = kDidDocumentCap,
       .prefix = fmt::format("logging in as {}: DID resolution failed: PLC directory lookup: ", did)},
  };
  for (const Where& where : places) {
    // Both forms must give the same error: a body that ends just past the cap, and one that has no
    // end to wait for.
    for (bool endless : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", where.name, endless ? "endless" : "declared length"));
      where.server.clearProgramming();
      if (endless) {
        where.server.faultOnce(where.target, Fault::flood());
      } else {
        // The wrapper adds ten bytes to the padding, so the body is still valid JSON but exceeds
        // the cap by ten: 65546 bytes against 65536 for the DID document.
        std::string body = "{\"pad\":\"" + std::string(where.cap, 'x') + "\"}";
        where.server.answerOnce(where.target, CannedAnswer::text(200, "application/json", std::move(body)));
      }
      ProcessResult r = run({"pin", reference()});
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, fmt::format("oxel: {}{}: the answer is larger than {} bytes\n", where.prefix, where.request,
                                   where.cap));
    }
  }
}

TEST_F(SizeLimitsE2e, AnInputValuePastItsCapFailsTheCommand) {
  struct Case {
    const char* name;
    std::string producer;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {.name = "a reference to pin that never ends",
       .producer = "(printf '\"'; cat /dev/zero)",
       .args = {"pin", "-"},
       .err = "oxel: pin: reading dev.oxel.file reference: the value at offset 0 is longer than 1048576 bytes\n"},
      {.name = "a manifest entry that never ends",
       .producer = "(printf '{\"file\":\"'; cat /dev/zero)",
       .args = {"upload", "--batch", "-"},
       .err = "oxel: upload: reading batch entry 1 (line 1): the value at offset 0 is longer than 1048576 bytes\n"},
      {.name = "white space, then an entry that never ends",
       .producer = "(printf '   \\n\\n'; printf '[1,'; yes 2, | tr -d '\\n')",
       .args = {"upload", "--batch", "-"},
       .err = "oxel: upload: reading batch entry 1 (line 3): the value at offset 5 is longer than 1048576 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = runFedBy(c.producer, c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // The input has to be refused before anything is sent, so the instance must have seen no
    // request at all.
    EXPECT_EQ(sandbox().instance().requests().size(), 0u);
  }
}

}  // namespace
}  // namespace oxel
