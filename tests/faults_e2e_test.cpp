// How the binary copes when the servers it depends on misbehave: answers that
// are not what they claim, servers that go silent or are not there at all.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dns_server.h"
#include "e2e.h"
#include "io.h"
#include "netns.h"

namespace oxel {
namespace {

using testing::CannedAnswer;
using testing::E2eTest;
using testing::Fault;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::withEnv;

constexpr const char* kPin = "dev.oxel.repo.pinFile";

// A loopback port that nothing listens on: taken from the kernel and given
// back at once, so a connection to it is refused.
int closedPort() {
  UniqueFd socketFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(socketFd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  socklen_t length = sizeof address;
  if (getsockname(socketFd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

class FaultsE2e : public E2eTest {
 protected:
  std::string reference() { return writeFile("ref.json", R"({"cid":{"$link":"bafkreiaaa"}})"); }
};

TEST_F(FaultsE2e, InstanceAnswersThatAreNotWhatTheyClaim) {
  struct Case {
    const char* name;
    CannedAnswer answer;
    std::string err;
  };
  const Case cases[] = {
      {"server error with binary garbage", CannedAnswer::text(500, "application/json", std::string("\x00\xff{\x80", 4)),
       "oxel: pin: API request failed (HTTP 500)\n"},
      {"server error with a JSON body that names no error", CannedAnswer::json(500, {{"oops", 1}}),
       "oxel: pin: API request failed (HTTP 500)\n"},
      {"success cut off half way", CannedAnswer::text(200, "application/json", R"({"state":"pinn)"),
       "oxel: pin: failed decoding JSON response body: unexpected EOF\n"},
      {"success that is not JSON at all", CannedAnswer::text(200, "application/json", "<html>ok</html>"),
       "oxel: pin: failed decoding JSON response body: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox().instance().answerOnce(kPin, c.answer);
    ProcessResult r = run({"pin", reference()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one error line: " << r.err;
  }
}

// ^C while the instance keeps the request waiting ends that request, and the
// run with it, instead of waiting for an answer that never comes.
TEST_F(FaultsE2e, InterruptEndsARequestTheInstanceNeverAnswers) {
  sandbox().instance().faultAlways(kPin, Fault::stall());
  ProcessOptions bounded;
  bounded.timeout = std::chrono::seconds(15);  // the stall itself would last until the sandbox stops
  ProcessResult r = runInterrupted(
      {"pin", reference()}, [&] { return sandbox().instance().calls(kPin) > 0; }, {}, bounded);
  EXPECT_EQ(r.signal, 0) << "the command had to be killed";
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("oxel: pin: ")) << r.err;
  EXPECT_NE(r.err.find(kPin), std::string::npos) << "names the request: " << r.err;
  EXPECT_TRUE(r.err.ends_with("context canceled\n")) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST_F(FaultsE2e, IdentityServicesThatFail) {
  const std::string did = sandbox().user().did;
  const std::string login = "oxel: logging in as " + did + ": ";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::map<std::string, std::optional<std::string>> env;
    std::string errPrefix;
  };
  const Case cases[] = {
      {"directory not listening",
       [] {},
       {{"OXEL_PLC_URL", "http://127.0.0.1:" + std::to_string(closedPort())}},
       login + "DID resolution failed: PLC directory lookup: "},
      {"document that is not JSON",
       [&] { sandbox().plc().answerOnce("/" + did, CannedAnswer::text(200, "application/json", "{\"id\": ")); },
       {},
       login + "DID resolution failed: JSON DID document parse: "},
      {"document of another DID",
       [&] {
         nlohmann::json other = *sandbox().document(did);
         other["id"] = "did:plc:someoneelse";
         sandbox().plc().answerOnce("/" + did, CannedAnswer::json(200, other));
       },
       {},
       login + "document ID did not match DID\n"},
      {"directory failing",
       [&] { sandbox().plc().answerOnce("/" + did, CannedAnswer::text(503, "text/plain", "")); },
       {},
       login + "DID resolution failed: PLC directory status 503\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ProcessResult r = run({"pin", reference()}, withEnv(c.env));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.starts_with(c.errPrefix)) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(sandbox().pds().requests().size(), 0u);
    EXPECT_EQ(sandbox().instance().requests().size(), 0u);
  }
}

// A name server that never answers: the lookup gives up at its own limit and
// says so, rather than hanging the command.
TEST(FaultsInPrivateNetwork, SilentNameServer) {
  OXEL_REQUIRE_PRIVATE_NETWORK();
  const std::string handle = "erin.oxel-test.net";
  testing::PrivateNetworkFiles files;
  // Known to the hosts file, so that the fallback over HTTPS is refused at
  // once instead of asking the silent server too.
  files.hosts = "127.0.0.1 localhost " + handle + "\n";

  std::string seen = runInPrivateNetwork(files, [&] {
    auto sandbox = testing::Sandbox::start();
    auto dns = testing::DnsServer::start({.address = "127.0.0.1", .port = 53});
    if (!sandbox || !dns) return std::string("netns: the servers did not start");
    (*dns)->setBehaviour("_atproto." + handle, testing::DnsBehaviour::Silent);
    ProcessOptions options;
    options.env = testing::sandboxEnv(**sandbox);
    options.env["OXEL_USER"] = handle;
    ProcessResult r = testing::runOxel({"delete", "bafkreiaaa"}, options);
    ::testing::AssertionResult clean = testing::ranCleanly(r, **sandbox);
    return fmt::format("exit {}\nstdout: {}stderr: {}clean: {}\nlogins: {}\n", r.exitCode, r.out, r.err,
                       clean ? "yes" : clean.message(), (*sandbox)->pds().requests().size());
  });

  EXPECT_EQ(seen,
            "exit 1\nstdout: stderr: oxel: logging in as erin.oxel-test.net: handle resolution failed: "
            "lookup _atproto.erin.oxel-test.net: timed out\nclean: yes\nlogins: 0\n");
}

}  // namespace
}  // namespace oxel
