#include "sandbox.h"

#include <algorithm>

namespace oxel::testing {

Result<std::unique_ptr<Sandbox>> Sandbox::start(const SandboxOptions& options) {
  std::unique_ptr<Sandbox> sandbox(new Sandbox());
  if (Status bound = sandbox->bindAll(); !bound) return fail(bound.error());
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

void Sandbox::installAll(const SandboxOptions& options) {
  plcDirectory_ = std::make_unique<PlcDirectory>(accounts_, pdsServer_.url());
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
  return {
      {"OXEL_SERVER", instanceServer_.url()}, {"OXEL_AUD", instanceDid()},        {"OXEL_USER", main.did},
      {"OXEL_APP_PASSWORD", main.password},   {"OXEL_PLC_URL", plcServer_.url()},
  };
}

}  // namespace oxel::testing
