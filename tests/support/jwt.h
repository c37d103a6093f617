#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace oxel::testing {

std::string base64UrlEncode(std::string_view bytes);
// Unpadded base64url only; anything else is no encoding at all.
std::optional<std::string> base64UrlDecode(std::string_view text);

// Makes and checks HS256 JSON web tokens. The secret is drawn fresh for every
// signer, so a token from one sandbox never passes in another.
class TokenSigner {
 public:
  TokenSigner();

  std::string sign(const nlohmann::json& claims) const;

  // The claims of a token that this signer made, or why it is not one. Only
  // the form and the signature are checked here; the claims are the caller's.
  std::expected<nlohmann::json, std::string> verify(std::string_view token) const;

 private:
  std::string mac(std::string_view signingInput) const;

  std::string secret_;
};

}  // namespace oxel::testing

namespace oxel::testing {

// Seconds since the Unix epoch, the unit of "iat" and "exp".
std::int64_t unixNow();

// A fresh random "jti".
std::string randomTokenId();

}  // namespace oxel::testing
