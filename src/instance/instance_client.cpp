#include "instance/instance_client.h"

#include <memory>

#include <fmt/format.h>

#include "instance/stored_content.h"
#include "net/url.h"
#include "net/xrpc.h"

namespace oxel {
namespace {

constexpr std::string_view kUploadTooLarge =
    "rejected as too large (HTTP 413) by something in front of the oxel instance \u2014 this is not oxel's own "
    "limit, which always answers with a named 400 error instead; ask the instance operator to raise the ingress's "
    "request-body size limit, or upload a smaller file";

// A service-auth token sent as a bearer credential.
class BearerAuth : public AuthScheme {
 public:
  explicit BearerAuth(std::string_view token) : token_(token) {}
  Result<HttpResponse> doWithAuth(const Context& context, HttpClient& http, HttpRequest& request) override {
    request.headers.set("Authorization", "Bearer " + token_);
    return http.perform(context, request);
  }

 private:
  // An owned copy, because the constructor gets only a view and the client keeps this object
  // through a shared pointer.
  std::string token_;
};

XrpcRequest uploadRequest(const MeasuredFile& file) {
  XrpcRequest request{.method = "POST", .nsid = std::string(kUploadFile)};
  request.body = RequestBody::fromFd(file.fd);
  // The body is read from a descriptor, whose position moves as it is sent, so sending it again
  // has to begin from the start of the file.
  request.reopenBody = reopenFromStart(file.fd);
  request.contentLength = file.size;
  request.onBodySent = file.onBodySent;
  request.headers["Content-Type"] = {file.mimeType};
  if (!file.tags.empty()) request.params["tag"] = file.tags;
  return request;
}

// The health check of an XRPC server: a safe request that concerns no account.
constexpr std::string_view kHealthPath = "/xrpc/_health";
// Any answer of it is dropped unread; more than this is no answer of it.
constexpr std::size_t kMaxHealthAnswer = 16u << 10;

}  // namespace

// Only the address of `http` is kept, so it must outlive this object.
InstanceClient::InstanceClient(std::string server, std::chrono::milliseconds idleTimeout, HttpClient& http)
    : server_(std::move(server)), idleTimeout_(idleTimeout), http_(&http) {}

// One XrpcClient per call: the token is the call's own, while the connection
// belongs to the process-wide HTTP client and outlives it.
XrpcClient InstanceClient::withToken(std::string_view token) const {
  XrpcClient client(server_, *http_);
  client.setAuth(std::make_shared<BearerAuth>(token));
  client.setIdleTimeout(idleTimeout_);
  return client;
}

Result<UploadResponse> InstanceClient::upload(const Context& context, std::string_view token,
                                              const MeasuredFile& file) const {
  XrpcRequest request = uploadRequest(file);
  SentContent sent(file.size);
  request.bodyWatcher = &sent;
  auto response = withToken(token).raw(context, request);
  if (!response) return fail(response.error());
  if (response->status == 413) return fail(std::string(kUploadTooLarge));
  UploadResponse answer;
  if (Status decoded = decodeXrpcResponse(context, *response, answer); !decoded) return fail(decoded.error());
  if (Status stored = checkStoredContent(answer.blob, sent.finish()); !stored) return fail(stored.error());
  return answer;
}

Result<PinResponse> InstanceClient::pin(const Context& context, std::string_view token, const FileRef& record) const {
  PinResponse answer;
  if (Status s = withToken(token).procedure(context, kPinFile, toJson(PinRequest{record}), answer); !s) {
    return fail(s.error());
  }
  return answer;
}

Result<DeleteResponse> InstanceClient::deleteFile(const Context& context, std::string_view token,
                                                  std::string_view cid) const {
  DeleteResponse answer;
  // A delete that reached the instance must never be sent again unasked.
  if (Status s = withToken(token).procedure(context, kDeleteFile, toJson(DeleteRequest{std::string(cid)}), answer,
                                            {.atMostOnce = true});
      !s) {
    return fail(s.error());
  }
  return answer;
}

std::unique_ptr<BackgroundRequest> InstanceClient::warmUp(const Context& context) const {
  auto base = parseHostUrl(server_);
  // What a head start hides is a TLS handshake and the HTTP/2 settings that
  // follow it; a server reached over plain http is one nearby (credentials
  // go over plain http only to loopback or a private network), whose
  // connection costs next to nothing.
  if (!base || base->scheme != "https" || base->host.empty()) return nullptr;
  HttpRequest request{.method = "GET", .url = fmt::format("{}://{}{}", base->scheme, base->host, kHealthPath)};
  request.headers.set("User-Agent", xrpcUserAgent());
  request.maxResponseBytes = kMaxHealthAnswer;
  return http_->sendInBackground(context, std::move(request));
}

}  // namespace oxel
