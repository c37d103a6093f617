/*
 * Configures the HTTP client for identity lookups and builds the URLs and GET requests sent
 * through it. A connectTo entry takes effect in two places that must agree on the port: the
 * client's resolve list maps host and port to the target address, and httpsUrl writes the same
 * port into the URL.
 */
#include "atproto/resolution_http.h"

#include <fmt/format.h>

#include "atproto/identity_settings.h"
#include "base/version.h"

namespace oxel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The loopback port a test sent `host` to, or nullopt.
std::optional<std::string> testPortOf(const IdentitySettings& settings, std::string_view host) {
  auto found = settings.connectTo.find(fmt::format("{}:443", host));
  if (found == settings.connectTo.end()) return std::nullopt;
  const std::string& target = found->second;
  return target.substr(target.rfind(':') + 1);
}

}  // namespace

std::unique_ptr<HttpClient> newResolutionHttpClient(const IdentitySettings& settings) {
  // Works on a copy, so the caller's settings stay as they are while the limits and User-Agent
  // below replace whatever the copy held.
  HttpClientOptions options = settings.http;
  options.totalTimeout = milliseconds(10000);
  options.idleTimeout = seconds(1);
  options.maxIdleConnections = 100;
  options.userAgent = fmt::format("oxel-identity/{}", oxelVersion());
  for (const auto& [from, to] : settings.connectTo) {
    // "host:443" -> "127.0.0.1:PORT" becomes a name lookup of host:PORT that
    // answers 127.0.0.1; httpsUrl puts PORT into the URL.
    std::string host = from.substr(0, from.rfind(':'));
    size_t colon = to.rfind(':');
    options.resolve.push_back(fmt::format("{}:{}:{}", host, to.substr(colon + 1), to.substr(0, colon)));
  }
  return std::make_unique<HttpClient>(std::move(options), settings.log);
}

std::string httpsUrl(const IdentitySettings& settings, std::string_view host, std::string_view path) {
  if (auto port = testPortOf(settings, host)) return fmt::format("https://{}:{}{}", host, *port, path);
  return fmt::format("https://{}{}", host, path);
}

Result<HttpResponse> getForResolution(const Context& context, HttpClient& http, std::string url, std::size_t maxBody) {
  HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.maxResponseBytes = maxBody;
  return http.perform(context, request);
}

}  // namespace oxel
