#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "instance/instance.h"
#include "net/http.h"
#include "net/xrpc.h"

namespace oxel {

// A service-auth token sent as a bearer credential, and the exact length of
// the body when there is one to declare (0: none declared).
class BearerAuth : public AuthScheme {
 public:
  BearerAuth(std::string bearerToken, std::int64_t declaredSize)
      : token(std::move(bearerToken)), bodySize(declaredSize) {}
  Result<HttpResponse> doWithAuth(const Context& context, HttpClient& http, HttpRequest& request,
                                  std::string_view nsid) override;

  std::string token;
  std::int64_t bodySize;
};

// A client for the instance at `server` that sends the token as bearer
// credential, for the calls that send JSON.
XrpcClient newOxelClient(const std::string& server, const std::string& token);
// The same for an upload, declaring the body's exact size when it is above 0.
XrpcClient newUploadClient(const std::string& server, const std::string& token, std::int64_t bodySize);

// Decodes the instance's answer to an upload as any XRPC answer, except a
// 413, which no instance sends itself: it gets a fixed explanation of who
// refused the file.
Status decodeUploadResponse(const HttpResponse& response, const JsonAnswer& answer);
template <JsonDecodable Answer>
Status decodeUploadResponse(const HttpResponse& response, Answer& answer) {
  return decodeUploadResponse(response, answerInto(answer));
}

}  // namespace oxel
