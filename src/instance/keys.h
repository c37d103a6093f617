#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

struct evp_pkey_st;

namespace oxel {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// An instance's Ed25519 identity key pair. OpenSSL holds the private half and
// wipes it when the key is freed; only identityKeyText copies it out, and
// every buffer it passes through on the way is wiped.
//
// Errors carry only the cause; the caller names the step it was taking.
class IdentityKey {
 public:
  static constexpr std::size_t kSeedSize = 32;
  // Base64 of the 68-byte private-key message, padding included.
  static constexpr std::size_t kIdentityKeyTextSize = 92;
  static constexpr std::size_t kPeerIdTextSize = 52;

  // A new key pair whose seed comes from the system's secure random source.
  static Result<IdentityKey> generate();
  // The key pair for a given seed, which must be kSeedSize bytes.
  static Result<IdentityKey> fromSeed(std::span<const std::uint8_t> seed);
  // The key pair an identity key text holds, as identityKeyText writes it.
  // Its public half must be the one its seed gives: a text that was cut or
  // mistyped is refused rather than taken for another key. The reasons say
  // what is wrong with the text and never show any of it.
  static Result<IdentityKey> fromIdentityKeyText(std::string_view text);

  Result<Ed25519PublicKey> publicKey() const;

  // The libp2p private-key message (type Ed25519, then the seed followed by the
  // public key) in padded standard Base64: the text an instance is given as
  // its identity key. It holds the seed, so it is a secret.
  Result<SecretText> identityKeyText() const;

  // The libp2p peer ID of the public key, in base58btc.
  Result<std::string> peerIdText() const;

 private:
  struct Free {
    void operator()(evp_pkey_st* key) const;
  };
  using KeyPtr = std::unique_ptr<evp_pkey_st, Free>;

  explicit IdentityKey(KeyPtr key) : key_(std::move(key)) {}

  KeyPtr key_;
};

}  // namespace oxel
