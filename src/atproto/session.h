#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "atproto/identity.h"
#include "base/context.h"
#include "base/error.h"
#include "net/xrpc.h"

namespace oxel {

// A client logged in to the user's PDS: an XrpcClient whose auth scheme is
// the password login, which refreshes the tokens once when the PDS says they
// expired. Tokens stay in memory only, for the one command.
class PdsSession {
 public:
  PdsSession(std::unique_ptr<XrpcClient> client, std::string did);
  PdsSession(const PdsSession&) = delete;
  PdsSession& operator=(const PdsSession&) = delete;

  XrpcClient& client() { return *client_; }
  const std::string& did() const { return did_; }

 private:
  std::unique_ptr<XrpcClient> client_;
  std::string did_;
};

// Logs in as `user` (a handle or DID) with the app password: looks the account
// up, then asks its PDS for a session. A login to an account the PDS reports
// inactive writes one notice line to `err` and goes on.
Result<std::unique_ptr<PdsSession>> login(const Context& context, IdentityDirectory& directory, std::string_view user,
                                          std::string_view password, std::FILE* err);

// A service-auth token from the session's PDS for the audience `aud` (a
// service DID), limited to the method `lxm` and valid for ten minutes.
Result<std::string> mintFromSession(const Context& context, PdsSession& session, std::string_view aud,
                                    std::string_view lxm);

// login, then mintFromSession.
Result<std::string> mintServiceAuthToken(const Context& context, IdentityDirectory& directory, std::string_view user,
                                         std::string_view password, std::string_view aud, std::string_view lxm,
                                         std::FILE* err);

}  // namespace oxel
