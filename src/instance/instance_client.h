#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "instance/instance.h"
#include "net/http.h"
#include "net/xrpc.h"

namespace oxel {

// A service-auth token sent as a bearer credential.
class BearerAuth : public AuthScheme {
 public:
  explicit BearerAuth(std::string bearerToken) : token(std::move(bearerToken)) {}
  Result<HttpResponse> doWithAuth(const Context& context, HttpClient& http, HttpRequest& request,
                                  std::string_view nsid) override;

  std::string token;
};

// A client for the instance at `server` that sends the token as bearer
// credential.
XrpcClient newOxelClient(const std::string& server, const std::string& token);

// Decodes the instance's answer to an upload as any XRPC answer, except a
// 413, which no instance sends itself: it gets a fixed explanation of who
// refused the file.
Status decodeUploadResponse(const HttpResponse& response, const JsonAnswer& answer);
template <JsonDecodable Answer>
Status decodeUploadResponse(const HttpResponse& response, Answer& answer) {
  return decodeUploadResponse(response, answerInto(answer));
}

}  // namespace oxel
