#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace oxel {

// Scheme, host and port of a URL, in lower case, the port filled in from the
// scheme when the URL names none; all empty for a text that is no URL.
// Read by libcurl's own URL parser rather than net/url's: whether a request
// may follow a redirect with its credentials must be judged on the host that
// libcurl will connect to, not on what another reading of the text finds.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;

  bool operator==(const Origin&) const = default;
};

Origin originOf(const std::string& url);

// Whether an answer of this status sends the client elsewhere (given a
// Location): 301, 302, 303, 307 and 308.
bool isRedirect(int status);

// The request that follows the answer `status` of `request` to `target` (an
// absolute URL), or why none may:
//   - only http and https are followed, and https never to http;
//   - a request that carries credentials (an Authorization header) or a body
//     stays on its origin: its secrets were meant for that host alone;
//   - 303, and 301 or 302 after a POST, become a GET without a body; any
//     other redirect repeats the method and takes the body again through the
//     re-opener.
Result<HttpRequest> followRedirect(const HttpRequest& request, int status, const std::string& target);

}  // namespace oxel
