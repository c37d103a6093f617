#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "instance/fileref.h"
#include "instance/instance.h"
#include "net/http.h"
#include "net/http_client.h"
#include "net/xrpc.h"

namespace oxel {

// A file to upload as the caller measured it: exactly `size` bytes are sent
// from the start of the open descriptor (borrowed, never closed here), and a
// file that ends sooner fails the upload with kBodyEndedEarly.
struct MeasuredFile {
  int fd = -1;
  std::int64_t size = 0;
  std::string mimeType{};
  std::vector<std::string> tags{};  // one `tag` query parameter each, in order
  BodyProgress onBodySent{};        // told how much of the body went out
};

// The instance's methods, one each. Every call carries a service-auth token
// minted for its method alone and hands back the instance's decoded answer;
// a non-2xx answer fails as its XrpcError.
class InstanceClient {
 public:
  // Calls to the instance at `server` (only its scheme, host and port count)
  // over `http`, each failing once it moves no byte for `idleTimeout` (0:
  // never).
  InstanceClient(std::string server, std::chrono::milliseconds idleTimeout, HttpClient& http);

  // A 413, which no instance sends itself, fails with a fixed explanation of
  // who refused the file. The bytes are hashed as they go out, and an answer
  // that names other content than they are fails (checkStoredContent).
  Result<UploadResponse> upload(const Context& context, std::string_view token, const MeasuredFile& file) const;
  Result<PinResponse> pin(const Context& context, std::string_view token, const FileRef& record) const;
  // `cid` goes out exactly as given.
  Result<DeleteResponse> deleteFile(const Context& context, std::string_view token, std::string_view cid) const;

  // Opens the connection the calls will take while the caller is still busy
  // with the login: a GET of the XRPC health check, with no credentials, whose
  // answer is dropped. The calls then find the TLS handshake done and, over
  // HTTP/2, the server's settings (its flow-control windows) known. A server
  // without the check answers it with an error, as harmless as any answer.
  // Nothing for a server reached over plain http, or when it cannot be sent.
  std::unique_ptr<BackgroundRequest> warmUp(const Context& context) const;

 private:
  XrpcClient withToken(std::string_view token) const;

  std::string server_;
  std::chrono::milliseconds idleTimeout_;
  HttpClient* http_;
};

}  // namespace oxel
