#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "delaying_proxy.h"
#include "http2_front.h"
#include "jwt.h"
#include "loopback_server.h"
#include "process.h"
#include "sandbox_accounts.h"
#include "sandbox_instance.h"
#include "sandbox_pds.h"
#include "sandbox_plc.h"

namespace oxel::testing {

struct SandboxOptions {
  // Accounts made at start, without handles; the first is the main one
  // (OXEL_USER). More can be added later with addAccount().
  int accounts = 1;
  std::chrono::seconds accessTokenLifetime{2 * 3600};
  // Puts a TLS front speaking HTTP/2 (nghttpx) before the PDS and the
  // instance: their URLs become https:// ones of the fronts, and env() adds
  // SSL_CERT_FILE with the authority that signed the fronts' certificate.
  bool http2Front = false;
  // With http2Front: the fronts speak HTTP/1.1 alone, so that a client
  // reaches the same servers over TLS with a connection per request in flight.
  bool frontsWithoutHttp2 = false;
  // Above zero: a delaying proxy before each server (and its front) holds
  // every piece of data this long in each direction, so that each request
  // costs a round trip of twice that, as over a real network.
  std::chrono::milliseconds delay{0};
  // With a delay: a TCP handshake costs a round trip too, as it does over a
  // real network (the proxies' connect is over at once, on loopback).
  bool connectsCost = false;
  // The PDS's budgets of calls and logins (none by default).
  RateLimitOptions rateLimits{};
  // The time the rate limits' windows run on; null: the machine's. A test
  // that passes a FakeClock opens a window again by advancing it.
  const Clock* clock = nullptr;
};

// The servers an oxel client talks to, on loopback with plain HTTP, each on
// its own port and threads: a PLC directory, a PDS hosting the accounts, and
// an oxel instance that accepts only service-auth tokens from that PDS.
//
// The instance's service DID is a did:plc-shaped text (see instanceDid()),
// not a did:web: from a did:web clients would derive an https:// base URL,
// while this instance is reached at the plain http://127.0.0.1 URL of
// OXEL_SERVER.
class Sandbox {
 public:
  static Result<std::unique_ptr<Sandbox>> start(const SandboxOptions& options = {});
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // For programming answers and reading back requests.
  LoopbackServer& plc() { return *plcServer_; }
  LoopbackServer& pds() { return *pdsServer_; }
  LoopbackServer& instance() { return *instanceServer_; }

  // OXEL_SERVER, OXEL_AUD, OXEL_USER, OXEL_APP_PASSWORD (of the main account)
  // and OXEL_PLC_URL; with the HTTP/2 fronts also SSL_CERT_FILE.
  std::map<std::string, std::string> env() const;

  // The fronts, when the sandbox was started with them; else null.
  const Http2Front* pdsFront() const { return pdsFront_.get(); }
  const Http2Front* instanceFront() const { return instanceFront_.get(); }

  Account user() const { return accounts_.all().front(); }
  std::vector<Account> accounts() const { return accounts_.all(); }
  Account addAccount(const AccountSpec& spec = {}) { return accounts_.add(spec); }

  // The DID document the directory serves for `did`, if any.
  std::optional<nlohmann::json> document(const std::string& did) const { return plcDirectory_->document(did); }
  void replaceDocument(const std::string& did, nlohmann::json document) {
    plcDirectory_->replaceDocument(did, std::move(document));
  }

  void expireAccessTokens() { pdsService_->expireAccessTokens(); }
  // The PDS's calls refused for its rate limits, by "METHOD PATH" and in all.
  std::map<std::string, std::size_t> refusedCalls() const { return pdsService_->rateLimits().refusals(); }
  std::size_t refusedCallCount() const { return pdsService_->rateLimits().refused(); }
  // A token signed like the PDS's own, with any claims: for tests of how the
  // instance refuses tokens that the PDS would never hand out.
  std::string serviceToken(const ServiceTokenClaims& claims) const { return mintServiceToken(signer_, claims); }

  const std::string& instanceDid() const { return instanceService_->did(); }
  std::optional<StoredFile> storedFile(const std::string& cid) const { return instanceService_->file(cid); }
  // From now on the instance misdescribes every upload of this content: see
  // InstanceService::misreport.
  void misreportUpload(const std::string& cid, nlohmann::json blobMembers) {
    instanceService_->misreport(cid, std::move(blobMembers));
  }
  // The next pins of this CID get these statuses: see InstanceService::scriptPins.
  void scriptPins(const std::string& cid, std::vector<nlohmann::json> statuses) {
    instanceService_->scriptPins(cid, std::move(statuses));
  }

 private:
  explicit Sandbox(const SandboxOptions& options);
  Status startAll(const SandboxOptions& options);
  static Status startServer(std::string name, Routes routes, std::unique_ptr<LoopbackServer>& into);
  Status startFronts(bool offerHttp2);
  static Status startProxy(int port, const SandboxOptions& options, std::unique_ptr<DelayingProxy>& into);
  // Where a client reaches a server: its proxy, else its front, else itself.
  static std::string reachedAt(const LoopbackServer& server, const Http2Front* front, const DelayingProxy* proxy);
  std::string pdsUrl() const { return reachedAt(*pdsServer_, pdsFront_.get(), pdsProxy_.get()); }
  std::string instanceUrl() const { return reachedAt(*instanceServer_, instanceFront_.get(), instanceProxy_.get()); }
  void stopAll();

  SystemClock systemClock_;
  TokenSigner signer_;
  AccountBook accounts_;
  TempDir storage_;
  TempDir frontFiles_;
  std::optional<TestCertificate> certificate_;
  std::unique_ptr<Http2Front> pdsFront_;
  std::unique_ptr<Http2Front> instanceFront_;
  std::unique_ptr<DelayingProxy> plcProxy_;
  std::unique_ptr<DelayingProxy> pdsProxy_;
  std::unique_ptr<DelayingProxy> instanceProxy_;
  std::unique_ptr<PdsService> pdsService_;
  std::unique_ptr<InstanceService> instanceService_;
  std::unique_ptr<PlcDirectory> plcDirectory_;
  // Declared last, so that even without stopAll() they stop before the
  // state their threads use goes away.
  std::unique_ptr<LoopbackServer> plcServer_;
  std::unique_ptr<LoopbackServer> pdsServer_;
  std::unique_ptr<LoopbackServer> instanceServer_;
};

}  // namespace oxel::testing
