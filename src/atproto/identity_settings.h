#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/expiring_cache.h"
#include "net/http_client.h"

namespace oxel {

// Where identity lookups go and how they are cached.
struct IdentitySettings {
  std::string plcUrl = "https://plc.directory";
  // Handles ending in one of these never ask DNS: their host answers over HTTPS.
  std::vector<std::string> dnsSkipSuffixes = {".bsky.social"};
  // Name servers ("127.0.0.1:5353") used instead of the system's.
  std::vector<std::string> dnsServers;
  // For tests: "host:443" -> "127.0.0.1:PORT", where HTTPS connections for
  // that host really go. The host name is still what TLS verifies.
  std::map<std::string, std::string> connectTo;
  // For tests: the clock the cache ages its entries by.
  SteadyClock clock = [] { return std::chrono::steady_clock::now(); };
  // What the client of identity lookups starts from (trust store, proxies,
  // plain http to a private network); it adds its own time limits and
  // User-Agent.
  HttpClientOptions http{};
  // Who is told of each lookup's requests, as of every other request.
  RequestLog log{};

  // OXEL_PLC_URL and OXEL_DNS_SKIP_SUFFIXES over the defaults, and the HTTP
  // options from the same environment.
  static IdentitySettings fromEnvironment(const Environment& environment);
};

}  // namespace oxel
