// The binary finding its user by handle the way it would on a real machine:
// the system's resolver configuration and HTTPS on port 443 by host name.
// Every test runs inside a private network namespace, where both are the
// test's own; what happens there comes back as text and is checked outside.

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dns_server.h"
#include "e2e.h"
#include "netns.h"
#include "nsids.h"
#include "test_ca.h"

namespace oxel {
namespace {

using namespace testing::nsid;
using testing::Account;
using testing::CannedAnswer;
using testing::DnsServer;
using testing::LoopbackServer;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::runInPrivateNetwork;
using testing::Sandbox;
using testing::TempDir;

// Runs the binary's delete command end to end and checks what it prints and how it logs in, once
// per account or failure case. Inside the lambda given to runInPrivateNetwork, a test starts a
// sandbox and a name server, adds accounts and the DNS records that lead to them, then calls
// runOxel with an environment from sandboxOptions. describeRun turns a result into a block of
// text, and the joined blocks are the lambda's return value, compared in one EXPECT_EQ. Servers
// must be up and programmed before the binary starts.
constexpr const char* kDomain = "oxel-test.net";

// The binary's run, as one text, with the secret-leak verdict in it.
std::string describeRun(const ProcessResult& result, Sandbox& sandbox) {
  ::testing::AssertionResult clean = testing::ranCleanly(result, sandbox);
  // No newline is added after stdout or stderr, as the program's own output is expected to end
  // with one. An empty stdout therefore reads "stdout: stderr: ..." on a single line, which the
  // expected texts below rely on. A failed verdict prints its message in place of "yes", so the
  // reason shows up in the comparison.
  return fmt::format("exit {}\nstdout: {}stderr: {}clean: {}\n", result.exitCode, result.out, result.err,
                     clean ? "yes" : clean.message());
}

// The password is left out on purpose of the shared part: callers must add OXEL_APP_PASSWORD
// themselves, since it differs between accounts and cases.
ProcessOptions sandboxOptions(Sandbox& sandbox, const std::string& user, const std::string& caFile) {
  ProcessOptions options;
  options.env = testing::sandboxEnv(sandbox);
  options.env["OXEL_USER"] = user;
  options.env["SSL_CERT_FILE"] = caFile;
  options.timeout = std::chrono::seconds(45);
  return options;
}

TEST(IdentityE2e, BinaryFindsItsUserByHandleOverDnsAndOverHttps) {
  OXEL_REQUIRE_PRIVATE_NETWORK();
  TempDir dir;
  const std::string overDns = fmt::format("alice.{}", kDomain);
  const std::string overHttps = fmt::format("carol.{}", kDomain);
  // Carol's host alone needs a certificate and a line in the hosts file, because alice is found by
  // her TXT record. Carol gets no TXT record, which forces the lookup on to HTTPS.
  auto certificate = testing::makeTestCertificate(dir, {overHttps});
  testing::PrivateNetworkFiles files;
  files.hosts = fmt::format("127.0.0.1 localhost {}\n", overHttps);

  std::string seen = runInPrivateNetwork(files, [&] {
    auto sandbox = Sandbox::start();
    // Port 53 is needed because resolver configuration names a server by address, without a port.
    auto dns = DnsServer::start({.address = "127.0.0.1", .port = 53});
    // The std::string is spelled out because all returns of a lambda must deduce to the same type.
    // A server that fails to start is reported as text too, and then shows up as a mismatch
    // outside.
    if (!sandbox || !dns) return std::string("netns: the servers did not start");
    Account alice = (*sandbox)->addAccount({.handle = overDns});
    Account carol = (*sandbox)->addAccount({.handle = overHttps});
    (*dns)->addTxt("_atproto." + overDns, "did=" + alice.did);
    // The well-known URL of a handle carries no port, so the server has to hold 443 itself.
    auto https = LoopbackServer::start({.name = "https", .certificate = &certificate, .port = 443});
    if (!https) return "netns: port 443 could not be bound: " + https.error().text();
    (*https)->answerAlways("/.well-known/atproto-did", CannedAnswer::text(200, "text/plain", carol.did + "\n"));

    (*sandbox)->instance().answerAlways(kDelete, CannedAnswer::json(200, {{"contentDeleted", true}}));
    std::string lines;
    // The first is typed in capitals, which the lookup lowers.
    for (const auto& [typed, account] :
         {std::pair{std::string("Alice.") + kDomain, alice}, std::pair{overHttps, carol}}) {
      (*sandbox)->pds().clearRecords();
      ProcessOptions options = sandboxOptions(**sandbox, typed, certificate.caFile);
      options.env["OXEL_APP_PASSWORD"] = account.password;
      ProcessResult r = testing::runOxel({"delete", "bafkreiaaa"}, options);
      auto logins = (*sandbox)->pds().requests(kLogin);
      // Records were cleared at the top of the loop, so the count covers this run alone. The size
      // test also guards logins[0]. Comparing with the DID shows that the binary resolved the
      // handle itself and did not pass it on to the PDS.
      bool byDid = logins.size() == 1 && logins[0].json().value("identifier", "") == account.did;
      lines += fmt::format("{}:\n{}logged in by its DID: {}\n", typed, describeRun(r, **sandbox), byDid ? "yes" : "no");
    }
    return lines;
  });

  EXPECT_EQ(
      seen,
      "Alice.oxel-test.net:\nexit 0\nstdout: bafkreiaaa: content deleted (last claim released)\nstderr: clean: yes\n"
      "logged in by its DID: yes\n"
      "carol.oxel-test.net:\nexit 0\nstdout: bafkreiaaa: content deleted (last claim released)\nstderr: clean: yes\n"
      "logged in by its DID: yes\n");
}

// Logins that fail, with the account's real password and the PDS's real
// tokens in play: the user reads the PDS's refusal and none of the secrets.
TEST(IdentityE2e, FailingLoginsShowNoSecrets) {
  OXEL_REQUIRE_PRIVATE_NETWORK();
  const std::string handle = fmt::format("dave.{}", kDomain);
  const std::string password = "known-app-password-4711";
  testing::PrivateNetworkFiles files;

  std::string seen = runInPrivateNetwork(files, [&] {
    auto sandbox = Sandbox::start();
    auto dns = DnsServer::start({.address = "127.0.0.1", .port = 53});
    if (!sandbox || !dns) return std::string("netns: the servers did not start");
    Sandbox& box = **sandbox;
    // The password is fixed here, so the test knows which string to search the output for.
    Account dave = box.addAccount({.handle = handle, .password = password});
    (*dns)->addTxt("_atproto." + handle, "did=" + dave.did);
    struct Case {
      const char* name;
      std::string password;
      std::function<void()> arrange;
    };
    // The wrong password contains the right one: "not-known-app-password-4711" holds
    // "known-app-password-4711". In the second case the refresh is left to the sandbox and the
    // retry meets the same refusal, so "Token has expired" is what the user reads.
    const Case cases[] = {
        {.name = "wrong password", .password = "not-" + password, .arrange = [] {}},
        {.name = "token refused as expired before and after the refresh",
         .password = password,
         .arrange =
             [&] { box.pds().answerAlways(kMint, CannedAnswer::xrpcError(400, "ExpiredToken", "Token has expired")); }},
        {.name = "refresh refused",
         .password = password,
         .arrange =
             [&] {
               // The expired token is what sends the binary to the refresh. The refresh answer has
               // a wording of its own, "Token has been revoked", so the expected text proves which
               // of the two refusals was reported.
               box.pds().answerAlways(kMint, CannedAnswer::xrpcError(400, "ExpiredToken", "Token has expired"));
               box.pds().answerOnce(kRefresh, CannedAnswer::xrpcError(400, "ExpiredToken", "Token has been revoked"));
             }},
    };
    std::string lines;
    for (const Case& c : cases) {
      // Has to come before arrange(), or it would wipe the answers just set; without it, answers
      // would carry over from one case to the next.
      box.pds().clearProgramming();
      c.arrange();
      ProcessOptions options = sandboxOptions(box, handle, "");
      options.env["OXEL_APP_PASSWORD"] = c.password;
      ProcessResult r = testing::runOxel({"delete", "bafkreiaaa"}, options);
      bool leaked = false;
      // Both the account's password and the one typed are searched for, in both streams. They
      // differ in the first case and are equal in the other two.
      for (const std::string& secret : {password, c.password}) {
        leaked = leaked || r.out.find(secret) != std::string::npos || r.err.find(secret) != std::string::npos;
      }
      lines += fmt::format("{}:\n{}password shown: {}\n", c.name, describeRun(r, box), leaked ? "yes" : "no");
    }
    return lines;
  });

  // The hint names the PDS, whose port differs from run to run.
  seen = std::regex_replace(seen, std::regex("the PDS at http://[^ ]+ refused"), "the PDS at PDS refused");
  EXPECT_EQ(seen,
            "wrong password:\nexit 1\nstdout: stderr: oxel: AuthenticationRequired: Invalid identifier or password\n"
            "hint: the PDS at PDS refused the password of dave.oxel-test.net: use an app password (made in the "
            "account's settings), given in OXEL_APP_PASSWORD, or OXEL_APP_PASSWORD_FILE naming a file that holds it\n"
            "clean: yes\npassword shown: no\n"
            "token refused as expired before and after the refresh:\nexit 1\n"
            "stdout: stderr: oxel: ExpiredToken: Token has expired\nclean: yes\npassword shown: no\n"
            "refresh refused:\nexit 1\nstdout: stderr: oxel: ExpiredToken: Token has been revoked\n"
            "clean: yes\npassword shown: no\n");
}

}  // namespace
}  // namespace oxel
