#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "atproto/identity.h"
#include "base/context.h"
#include "base/error.h"
#include "base/reporter.h"
#include "net/retry.h"
#include "net/xrpc.h"

namespace oxel {

inline constexpr std::string_view kCreateSession = "com.atproto.server.createSession";
inline constexpr std::string_view kGetServiceAuth = "com.atproto.server.getServiceAuth";

// A client logged in to the user's PDS: an XrpcClient whose auth scheme is
// the password login, which refreshes the tokens once when the PDS says they
// expired. Tokens stay in memory only, for the one command.
class PdsSession {
 public:
  explicit PdsSession(std::unique_ptr<XrpcClient> client);
  PdsSession(const PdsSession&) = delete;
  PdsSession& operator=(const PdsSession&) = delete;

  XrpcClient& client() { return *client_; }

 private:
  std::unique_ptr<XrpcClient> client_;
};

// The failure of a user text that is no handle or DID, naming the text.
Error userSyntaxError(std::string_view user, const Error& syntax);

// Logs in as `user` (a handle or DID) with the app password: looks the account
// up, then asks its PDS for a session, over `http`, which the session goes on
// using. A login to an account the PDS reports inactive is reported and goes
// on; so is every retry. The policy's idle limit holds for every request of
// the session; its retries only for a connection failure or a server error,
// never after a refused password or a rate limit, where another try could
// only make things worse. The waits between tries run on `waits`.
Result<std::unique_ptr<PdsSession>> login(const Context& context, IdentityDirectory& directory, HttpClient& http,
                                          const RetryWaits& waits, std::string_view user, std::string_view password,
                                          Reporter& reporter, const NetworkPolicy& policy = {});

// A service-auth token from the session's PDS for the audience `aud` (a
// service DID), limited to the method `lxm` and valid for ten minutes.
Result<std::string> mintFromSession(const Context& context, PdsSession& session, std::string_view aud,
                                    std::string_view lxm);

}  // namespace oxel
