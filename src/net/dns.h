#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/transport_errors.h"

namespace oxel {

// How a lookup reaches DNS and how long it may take.
struct DnsSettings {
  // Name servers to ask instead of the system's (those of /etc/resolv.conf),
  // each an IP address with an optional port: "127.0.0.1:15353", "::1",
  // "[::1]:15353". Port 53 when none is given.
  std::vector<std::string> servers;
  // The time one name server has to answer the first try of a query. Each
  // later round of tries gets twice the time of the one before.
  std::chrono::milliseconds attemptTimeout{3000};
  // How many times each name server is tried before the lookup gives up.
  int attempts = 2;
  // An upper bound on the whole call, whatever tries are left; zero for none.
  std::chrono::milliseconds limit{0};
};

// Every lookup below asks for `name` exactly as given: no search domains are
// appended. Its outcomes:
//  - records found: one entry per record;
//  - the name exists but has no record of the type: an empty list;
//  - the name does not exist (NXDOMAIN): kHostNotFound,
//    "lookup NAME: no such host";
//  - no answer within the tries or the limit: kTimedOut,
//    "lookup NAME: timed out";
//  - the context was cancelled: kCanceled, "lookup NAME:
//    interrupted" (the inner error reads "interrupted");
//  - any other failure (server failure, refusal, unreachable server, malformed
//    answer, invalid name or settings): no kind, and the reason.
// The query stops as soon as the context is cancelled.

// The TXT records of `name`; the strings of each record joined into one text.
Result<std::vector<std::string>> lookupTxt(const Context& context, std::string_view name,
                                           const DnsSettings& settings = {});

// The name servers listed in the NS records of `name`, host names without the
// final dot.
Result<std::vector<std::string>> lookupNs(const Context& context, std::string_view name,
                                          const DnsSettings& settings = {});

// The IPv4 and IPv6 addresses of `name` in text form, as the system's resolver
// finds them: the hosts file first, then the name servers. A name that has
// none fails ("no address found").
Result<std::vector<std::string>> lookupAddresses(const Context& context, std::string_view name,
                                                 const DnsSettings& settings = {});

// The TXT records of `name`, asked of one name server only. `server` is a host
// name or IP address with an optional port ("ns1.example.com",
// "ns1.example.com:5353", "192.0.2.1:53", "[2001:db8::1]:53"); port 53 when
// none is given. A host name is first resolved through `settings.servers` (or
// the system's); the same settings time both steps, and `limit` bounds them
// together. Errors read "lookup NAME on SERVER: ...".
Result<std::vector<std::string>> lookupTxtAt(const Context& context, std::string_view server, std::string_view name,
                                             const DnsSettings& settings = {});

}  // namespace oxel
