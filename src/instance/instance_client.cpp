#include "instance/instance_client.h"

#include <memory>

namespace oxel {
namespace {

constexpr std::string_view kTooLarge =
    "rejected as too large (HTTP 413) by something in front of the oxel instance \u2014 this is not oxel's own "
    "limit, which always answers with a named 400 error instead; ask the instance operator to raise the ingress's "
    "request-body size limit, or upload a smaller file";

}  // namespace

Result<HttpResponse> BearerAuth::doWithAuth(const Context& context, HttpClient& http, HttpRequest& request,
                                            std::string_view) {
  request.headers.set("Authorization", "Bearer " + token);
  return http.perform(context, request);
}

XrpcClient newOxelClient(const std::string& server, const std::string& token) {
  XrpcClient client(server);
  client.setAuth(std::make_shared<BearerAuth>(token));
  return client;
}

Status decodeUploadResponse(const HttpResponse& response, const JsonAnswer& answer) {
  if (response.status == 413) return fail(std::string(kTooLarge));
  return decodeXrpcResponse(response, answer);
}

}  // namespace oxel
