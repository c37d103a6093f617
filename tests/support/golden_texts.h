#pragma once

#include <string>

// Texts the user reads, word for word, for tests at more than one level (the
// code that makes them and the binary that prints them) to compare against.
namespace oxel::testing {

// The explanation of a 413 that came from something in front of the instance.
inline constexpr const char* kTooLargeExplained =
    "rejected as too large (HTTP 413) by something in front of the oxel instance \u2014 this is not oxel's own "
    "limit, which always answers with a named 400 error instead; ask the instance operator to raise the ingress's "
    "request-body size limit, or upload a smaller file";

// The help of a command that takes only the common flags; `userDefault` is
// what follows --user's description, such as " (default \"alice.example\")".
// `ownFlags` are the command's flags that sort between -idle-timeout and
// -retry, in the help's layout.
inline std::string commonFlagsHelp(const std::string& command, const std::string& userDefault,
                                   const std::string& ownFlags = "", const std::string& ownFlagsAfterUser = "") {
  return "Usage of " + command +
         ":\n"
         "  -aud string\n"
         "    \tthe oxel instance's service DID \u2014 see its dev.oxel.server record's serviceDid field (env "
         "OXEL_AUD)\n"
         "  -domain string\n"
         "    \tthe oxel instance's bare domain, e.g. oxel.example.com \u2014 fills --server/--aud with "
         "https://<domain> and did:web:<domain> wherever they're not already set (env OXEL_DOMAIN)\n"
         "  -idle-timeout string\n"
         "    \tfail a request that sends and receives nothing for this long, e.g. 60s or 1m30s; no limit on a "
         "transfer that keeps moving, and none at all unless set (env OXEL_IDLE_TIMEOUT)\n" +
         ownFlags +
         "  -max-wait string\n"
         "    \twait at most this long for the rate limit of the PDS or the instance to open again, e.g. 10m; a "
         "longer wait fails the command (6m unless set; env OXEL_MAX_WAIT)\n"
         "  -retry string\n"
         "    \ttry a call again up to this many more times after a passing failure (connection refused, reset or "
         "idle; HTTP 408, 429, 500, 502, 503, 504), waiting 1s, 2s, 4s\u2026 up to 30s, or as long as the server "
         "asks (env OXEL_RETRY)\n"
         "  -server string\n"
         "    \toxel instance base URL, e.g. https://oxel.example.com (env OXEL_SERVER)\n"
         "  -user string\n"
         "    \tyour atproto handle or DID (env OXEL_USER)" +
         userDefault +
         "\n"
         "  -verbose\n"
         "    \twrite a log on standard error: every request (method, URL without any secret, status, time), a line "
         "per finished entry, a line when a wait begins and every 30s of a long transfer, and a summary at the end "
         "(env OXEL_VERBOSE)\n" +
         ownFlagsAfterUser;
}

}  // namespace oxel::testing
