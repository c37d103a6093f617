#include <cstdlib>
#include <initializer_list>
#include <string>

#include "net/http_client.h"

namespace oxel {
namespace {

std::string firstEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

ProxySettings ProxySettings::fromEnvironment() {
  return {
      .http = firstEnv({"HTTP_PROXY", "http_proxy"}),
      .https = firstEnv({"HTTPS_PROXY", "https_proxy"}),
      .noProxy = firstEnv({"NO_PROXY", "no_proxy"}),
  };
}

HttpClientOptions HttpClientOptions::fromEnvironment() {
  HttpClientOptions options;
  options.caFile = firstEnv({"SSL_CERT_FILE"});
  options.caPath = firstEnv({"SSL_CERT_DIR"});
  options.proxy = ProxySettings::fromEnvironment();
  options.plainHttpToPrivateNetwork = firstEnv({kPlainHttpPrivateVariable}) == "1";
  return options;
}

}  // namespace oxel
