#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/expiring_cache.h"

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

  // OXEL_PLC_URL and OXEL_DNS_SKIP_SUFFIXES over the defaults.
  static IdentitySettings fromEnvironment(const Environment& environment = Environment::process());
};

}  // namespace oxel
