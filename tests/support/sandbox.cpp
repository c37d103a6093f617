#include "sandbox.h"

#include <algorithm>

namespace oxel::testing {

Result<std::unique_ptr<Sandbox>> Sandbox::start(const SandboxOptions& options) {
  std::unique_ptr<Sandbox> sandbox(new Sandbox());
  if (Status bound = sandbox->bindAll(); !bound) return fail(bound.error());
  if (options.http2Front) {
    if (Status fronts = sandbox->startFronts(); !fronts) return fail(fronts.error());
  }
  if (options.delay.count() > 0) {
    if (Status proxies = sandbox->startProxies(options.delay); !proxies) return fail(proxies.error());
  }
  sandbox->installAll(options);
  for (int i = 0; i < std::max(options.accounts, 1); ++i) sandbox->accounts_.add({});
  sandbox->plcServer_.start();
  sandbox->pdsServer_.start();
  sandbox->instanceServer_.start();
  return sandbox;
}

Sandbox::~Sandbox() {
  stopAll();
}

Status Sandbox::bindAll() {
  for (LoopbackServer* server : {&plcServer_, &pdsServer_, &instanceServer_}) {
    if (Status bound = server->bind(); !bound) return bound;
  }
  return {};
}

Status Sandbox::startFronts() {
  try {
    certificate_ = makeTestCertificate(frontFiles_);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  auto pds = Http2Front::start("pds", pdsServer_.port(), *certificate_, frontFiles_);
  if (!pds) return fail(pds.error());
  auto instance = Http2Front::start("instance", instanceServer_.port(), *certificate_, frontFiles_);
  if (!instance) return fail(instance.error());
  pdsFront_ = std::move(*pds);
  instanceFront_ = std::move(*instance);
  return {};
}

Status Sandbox::startProxies(std::chrono::milliseconds delay) {
  auto proxyFor = [delay](int port, std::unique_ptr<DelayingProxy>& into) -> Status {
    auto proxy = DelayingProxy::start(port, delay);
    if (!proxy) return fail(proxy.error());
    into = std::move(*proxy);
    return {};
  };
  if (Status s = proxyFor(plcServer_.port(), plcProxy_); !s) return s;
  if (Status s = proxyFor(pdsFront_ ? pdsFront_->port() : pdsServer_.port(), pdsProxy_); !s) return s;
  return proxyFor(instanceFront_ ? instanceFront_->port() : instanceServer_.port(), instanceProxy_);
}

std::string Sandbox::reachedAt(const LoopbackServer& server, const Http2Front* front, const DelayingProxy* proxy) {
  std::string url = front != nullptr ? front->url() : server.url();
  if (proxy == nullptr) return url;
  return url.substr(0, url.rfind(':') + 1) + std::to_string(proxy->port());
}

void Sandbox::installAll(const SandboxOptions& options) {
  plcDirectory_ = std::make_unique<PlcDirectory>(accounts_, pdsUrl());
  pdsService_ = std::make_unique<PdsService>(accounts_, signer_, options.accessTokenLifetime);
  instanceService_ =
      std::make_unique<InstanceService>(accounts_, signer_, plcDidFor("sandbox instance"), storage_.path());
  plcDirectory_->install(plcServer_);
  pdsService_->install(pdsServer_);
  instanceService_->install(instanceServer_);
}

void Sandbox::stopAll() {
  // Each service reads the accounts and the signer; all servers stop before
  // any of that goes away.
  instanceServer_.stop();
  pdsServer_.stop();
  plcServer_.stop();
}

std::map<std::string, std::string> Sandbox::env() const {
  Account main = user();
  std::map<std::string, std::string> env = {
      {"OXEL_SERVER", instanceUrl()},
      {"OXEL_AUD", instanceDid()},
      {"OXEL_USER", main.did},
      {"OXEL_APP_PASSWORD", main.password},
      {"OXEL_PLC_URL", reachedAt(plcServer_, nullptr, plcProxy_.get())},
  };
  if (certificate_) env["SSL_CERT_FILE"] = certificate_->caFile;
  return env;
}

}  // namespace oxel::testing
