/*
 * Runs a PDS, an instance and a PLC directory on loopback servers that work on one set of accounts
 * and one signer. Each service may get an outer layer: an HTTP/2 front for the first two, a
 * delaying proxy for all three. start() adds the accounts and then brings the layers up from the
 * inside out, since each needs the port of the one it wraps. env() describes the result as
 * environment variables that name the outermost addresses.
 */
#include "sandbox.h"

#include <algorithm>

namespace oxel::testing {

Result<std::unique_ptr<Sandbox>> Sandbox::start(const SandboxOptions& options) {
  std::unique_ptr<Sandbox> sandbox(new Sandbox(options));
  // At least one account is made, even for 0 or a negative count, so that env() has a user to
  // describe.
  for (int i = 0; i < std::max(options.accounts, 1); ++i) sandbox->accounts_.add({});
  // On failure the half-started sandbox is destroyed on return, and stopAll() passes over the
  // servers that never came up.
  if (Status started = sandbox->startAll(options); !started) return fail(started.error());
  return sandbox;
}

Sandbox::Sandbox(const SandboxOptions& options)
    : pdsService_(std::make_unique<PdsService>(accounts_, signer_, options.accessTokenLifetime, options.rateLimits,
                                               options.clock != nullptr ? *options.clock : systemClock_)),
      instanceService_(
          std::make_unique<InstanceService>(accounts_, signer_, plcDidFor("sandbox instance"), storage_.path())) {}

Sandbox::~Sandbox() {
  stopAll();
}

// The directory's documents name the PDS's URL, which is known once the PDS,
// its front and its proxy run: the directory starts last.
Status Sandbox::startAll(const SandboxOptions& options) {
  if (Status s = startServer("pds", pdsService_->routes(), pdsServer_); !s) return s;
  if (Status s = startServer("instance", instanceService_->routes(), instanceServer_); !s) return s;
  if (options.http2Front) {
    if (Status fronts = startFronts(!options.frontsWithoutHttp2); !fronts) return fronts;
  }
  if (options.delay.count() > 0) {
    // The proxy goes outside the front where there is one, so a request passes proxy, front and
    // server in that order.
    if (Status s = startProxy(pdsFront_ ? pdsFront_->port() : pdsServer_->port(), options, pdsProxy_); !s) return s;
    int instancePort = instanceFront_ ? instanceFront_->port() : instanceServer_->port();
    if (Status s = startProxy(instancePort, options, instanceProxy_); !s) return s;
  }
  plcDirectory_ = std::make_unique<PlcDirectory>(accounts_, pdsUrl());
  if (Status s = startServer("plc", plcDirectory_->routes(), plcServer_); !s) return s;
  // The directory has no front, so its proxy leads straight to the server.
  if (options.delay.count() > 0) return startProxy(plcServer_->port(), options, plcProxy_);
  return {};
}

Status Sandbox::startServer(std::string name, Routes routes, std::unique_ptr<LoopbackServer>& into) {
  auto server = LoopbackServer::start({.name = std::move(name)}, std::move(routes));
  if (!server) return fail(server.error());
  // Filled only on success; a null pointer therefore means that the server is not running.
  into = std::move(*server);
  return {};
}

Status Sandbox::startFronts(bool offerHttp2) {
  // Certificate creation reports failure by throwing, which becomes a Status here like the other
  // start-up errors.
  try {
    certificate_ = makeTestCertificate(frontFiles_);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  auto pds = Http2Front::start("pds", pdsServer_->port(), *certificate_, frontFiles_, offerHttp2);
  if (!pds) return fail(pds.error());
  auto instance = Http2Front::start("instance", instanceServer_->port(), *certificate_, frontFiles_, offerHttp2);
  if (!instance) return fail(instance.error());
  // Stored only once both fronts run, so a failure of the second leaves neither in place.
  pdsFront_ = std::move(*pds);
  instanceFront_ = std::move(*instance);
  return {};
}

Status Sandbox::startProxy(int port, const SandboxOptions& options, std::unique_ptr<DelayingProxy>& into) {
  auto proxy = DelayingProxy::start(port, options.delay, options.connectsCost);
  if (!proxy) return fail(proxy.error());
  into = std::move(*proxy);
  return {};
}

std::string Sandbox::reachedAt(const LoopbackServer& server, const Http2Front* front, const DelayingProxy* proxy) {
  std::string url = front != nullptr ? front->url() : server.url();
  if (proxy == nullptr) return url;
  return url.substr(0, url.rfind(':') + 1) + std::to_string(proxy->port());
}

void Sandbox::stopAll() {
  // Each service reads the accounts and the signer; all servers stop before
  // any of that goes away.
  for (LoopbackServer* server : {instanceServer_.get(), pdsServer_.get(), plcServer_.get()}) {
    if (server != nullptr) server->stop();
  }
}

std::map<std::string, std::string> Sandbox::env() const {
  Account main = user();
  std::map<std::string, std::string> env = {
      {"OXEL_SERVER", instanceUrl()},
      {"OXEL_AUD", instanceDid()},
      {"OXEL_USER", main.did},
      {"OXEL_APP_PASSWORD", main.password},
      {"OXEL_PLC_URL", reachedAt(*plcServer_, nullptr, plcProxy_.get())},
  };
  // Set only when fronts were asked for: their certificate comes from the test's own CA, which a
  // client would otherwise reject.
  if (certificate_) env["SSL_CERT_FILE"] = certificate_->caFile;
  return env;
}

}  // namespace oxel::testing
