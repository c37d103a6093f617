#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace oxel {

// URLs read as text, for what decides nothing about where a secret may go:
// building a request's URL from a configured host, hiding user information
// in what is shown, pointing a person at a server. Whether a redirect leaves
// its origin is judged in net/redirect by libcurl's own parser instead.

// The parts of a host URL that a request keeps.
struct HostUrl {
  std::string scheme;     // in lower case
  std::string authority;  // user information, host and port
  std::string host;       // the authority without its user information
};

// A host setting that does not read as a base URL.
inline constexpr ErrorKind kBadHostUrl{"bad host URL"};

// Reads a host setting as a URL, with the forms and failures of the usual
// URL grammar: "host.example" is a path, "localhost:8080" a scheme with an
// opaque rest, "//host" a host without a scheme. Fails with
// "parse "TEXT": WHY".
Result<HostUrl> parseHostUrl(std::string_view text);

// Where the user information of a URL begins and where its "@" is, when it
// has any.
std::optional<std::pair<std::size_t, std::size_t>> userInfoOf(std::string_view url);

// The scheme, host and port of a URL: everything before its path.
std::string_view beforePath(std::string_view url);

// Whether a text would be accepted as a URL at all: no control character or
// space, every "%" followed by two hex digits, and a colon before the first
// "/", "?" or "#" ending a well-formed scheme. Deliberately lenient: a bare
// host name passes, and the XRPC layer later reports what is missing.
bool parsesAsUrl(std::string_view text);

}  // namespace oxel
