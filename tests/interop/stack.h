#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dns_server.h"
#include "process.h"
#include "test_ca.h"

namespace oxel::testing {

// The host names that the private network maps to 127.0.0.1: the PDS's
// public name and the handles of its accounts.
inline const std::vector<std::string> kStackHostNames = {"pds.test", "alice.test", "wes.test", "dora.test",
                                                         "rita.test"};

// One account of the reference PDS. appPassword is set for alice only.
struct InteropAccount {
  std::string did;
  std::string handle;
  std::string password;
  std::string appPassword;
};

// The hosts file of the private network: those names and localhost.
std::string stackHostsFile();

// How the stack runs.
struct StackOptions {
  // The PDS with its rate limits on (see stack.mjs): for runs that must
  // meet them, never for the tests, which the limits would slow to a halt.
  bool rateLimits = false;
};

// Environment variables for an oxel run (std::nullopt removes one).
using Env = std::map<std::string, std::optional<std::string>>;

// The reference PDS with its PLC directory and an oxel instance that checks
// the PDS's service-auth tokens (tests/interop/stack.mjs, on Node.js), plus
// the name server of the private network, which holds the _atproto TXT
// record of alice.test and nothing for the other handles, so that those
// resolve over HTTPS from the PDS itself.
class InteropStack {
 public:
  // Needs port 53 and 443 free: run it inside the private network.
  static Result<std::unique_ptr<InteropStack>> start(const StackOptions& options = {});
  ~InteropStack();
  InteropStack(const InteropStack&) = delete;
  InteropStack& operator=(const InteropStack&) = delete;

  // "alice", "wes", "dora" or "rita".
  const InteropAccount& account(std::string_view name) const;
  std::string instanceDid() const;
  const std::string& caFile() const { return certificate_.caFile; }

  // The settings for running oxel as `user` with `password`: instance, PLC
  // directory and the test authority as the only trusted one.
  Env env(const std::string& user, const std::string& password) const;

  // The XRPC calls that reached the PDS's public address so far, by method.
  Result<std::map<std::string, int>> pdsCalls() const;
  // How often the handle's HTTPS well-known address was asked for.
  Result<int> wellKnownRequests(const std::string& handle) const;
  // The instance's record of a file, or null when it holds none.
  Result<nlohmann::json> storedFile(const std::string& cid) const;
  // A GET of an XRPC query on the PDS's public address, over verified TLS.
  Result<nlohmann::json> pdsQuery(const std::string& nsid, const std::map<std::string, std::string>& params,
                                  const std::string& bearer = "") const;
  // A POST of an XRPC procedure with a JSON body on the PDS's public address.
  Result<nlohmann::json> pdsProcedure(const std::string& nsid, const nlohmann::json& body,
                                      const std::string& bearer = "") const;
  // The PDS's answer to com.atproto.repo.uploadBlob of these bytes, whose
  // blob CID the PDS works out with its own code.
  Result<nlohmann::json> pdsUploadBlob(const std::string& bytes, const std::string& bearer) const {
    return pdsRequest("POST", "/xrpc/com.atproto.repo.uploadBlob", bytes, bearer, "application/octet-stream");
  }
  // A POST of an XRPC procedure to the instance, answered whatever the status.
  Result<std::pair<int, nlohmann::json>> instanceCall(const std::string& nsid, const std::string& bearer,
                                                      const std::string& body) const;

  DnsServer& dns() { return *dns_; }
  // Every password of every account, for checks that none leaks.
  std::vector<std::string> secrets() const;

 private:
  InteropStack() = default;
  Status startNameServer();
  Status startNode(const StackOptions& options);
  Status readStack(const std::string& path);
  Result<nlohmann::json> control(const std::string& path) const;
  Result<nlohmann::json> pdsRequest(const std::string& method, const std::string& target, const std::string& body,
                                    const std::string& bearer,
                                    const std::string& contentType = "application/json") const;

  TempDir dir_;
  TestCertificate certificate_;
  std::unique_ptr<DnsServer> dns_;
  std::optional<ChildProcess> node_;
  nlohmann::json stack_;
  std::map<std::string, InteropAccount, std::less<>> accounts_;
};

// The stack of this test run, started once before the first test.
InteropStack& interopStack();

}  // namespace oxel::testing
