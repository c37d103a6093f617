/*
 * Turns environment variables into client settings, read once when called, so a variable changed
 * later does not reach options that are already built.
 */
#include "net/http_client.h"

namespace oxel {

ProxySettings ProxySettings::fromEnvironment(const Environment& environment) {
  return {
      .http = environment.first({"HTTP_PROXY", "http_proxy"}).value_or(""),
      .https = environment.first({"HTTPS_PROXY", "https_proxy"}).value_or(""),
      .noProxy = environment.first({"NO_PROXY", "no_proxy"}).value_or(""),
  };
}

HttpClientOptions HttpClientOptions::fromEnvironment(const Environment& environment) {
  HttpClientOptions options;
  options.caFile = environment.valueOr("SSL_CERT_FILE", "");
  options.caPath = environment.valueOr("SSL_CERT_DIR", "");
  options.proxy = ProxySettings::fromEnvironment(environment);
  // Only the exact text "1" turns this on; "true" or "yes" leaves credentials over plain http
  // confined to loopback.
  options.plainHttpToPrivateNetwork = environment.valueOr(kPlainHttpPrivateVariable, "") == "1";
  return options;
}

}  // namespace oxel
