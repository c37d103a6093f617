/*
 * Reads identity lookup settings from the environment, keeping the struct's default for each
 * variable that is absent.
 */
#include "atproto/identity_settings.h"

#include <string_view>

#include "base/ascii.h"

namespace oxel {
namespace {

std::vector<std::string> splitSuffixes(std::string_view list) {
  std::vector<std::string> suffixes;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = trimBlanks(list.substr(0, comma));
    if (!item.empty()) suffixes.push_back(toLowerAscii(item));
    // Without a comma, npos + 1 would wrap to 0 and scan the same text for ever, so an empty view
    // ends the loop.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return suffixes;
}

}  // namespace

IdentitySettings IdentitySettings::fromEnvironment(const Environment& environment) {
  IdentitySettings settings;
  if (auto plc = environment.get("OXEL_PLC_URL")) {
    std::string_view url = *plc;
    while (url.size() > 1 && url.back() == '/') url.remove_suffix(1);
    settings.plcUrl = std::string(url);
  }
  // A value such as " , " yields an empty list, which still replaces the default.
  if (auto suffixes = environment.get("OXEL_DNS_SKIP_SUFFIXES")) settings.dnsSkipSuffixes = splitSuffixes(*suffixes);
  settings.http = HttpClientOptions::fromEnvironment(environment);
  return settings;
}

}  // namespace oxel
