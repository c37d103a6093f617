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
inline std::string commonFlagsHelp(const std::string& command, const std::string& userDefault) {
  return "Usage of " + command +
         ":\n"
         "  -aud string\n"
         "    \tthe oxel instance's service DID \u2014 see its dev.oxel.server record's serviceDid field (env "
         "OXEL_AUD)\n"
         "  -domain string\n"
         "    \tthe oxel instance's bare domain, e.g. oxel.example.com \u2014 fills --server/--aud with "
         "https://<domain> and did:web:<domain> wherever they're not already set (env OXEL_DOMAIN)\n"
         "  -server string\n"
         "    \toxel instance base URL, e.g. https://oxel.example.com (env OXEL_SERVER)\n"
         "  -user string\n"
         "    \tyour atproto handle or DID (env OXEL_USER)" +
         userDefault + "\n";
}

}  // namespace oxel::testing
