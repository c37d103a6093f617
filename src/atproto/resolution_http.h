#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "net/http_client.h"

namespace oxel {

struct IdentitySettings;

// The HTTP client of identity resolution: the settings' HTTP options with
// its own time limit, idle connection policy and User-Agent, apart from the
// client of XRPC calls, whose requests may take as long as they move.
std::unique_ptr<HttpClient> newResolutionHttpClient(const IdentitySettings& settings);

// "https://HOST/PATH" ("/" begins `path`), where a test may have sent HOST
// to a loopback port of its own.
std::string httpsUrl(const IdentitySettings& settings, std::string_view host, std::string_view path);

// GET `url`, keeping at most `maxBody` bytes of the body (0: all). The error
// is the HTTP layer's, with kHostNotFound in its chain when the
// host name does not exist.
Result<HttpResponse> getForResolution(const Context& context, HttpClient& http, std::string url, std::size_t maxBody);

}  // namespace oxel
