#include "instance/keys.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "base/base58.h"

namespace oxel {
namespace {

// libp2p key messages are protocol-buffers records: field 1 the key type
// (varint, 1 for Ed25519) and field 2 the key bytes (length-delimited).
constexpr std::uint8_t kTypeField = 0x08;
constexpr std::uint8_t kEd25519Type = 0x01;
constexpr std::uint8_t kDataField = 0x12;

constexpr std::size_t kPublicKeySize = std::tuple_size_v<Ed25519PublicKey>;
// The private key proper is the seed followed by the public key.
constexpr std::size_t kPrivateKeySize = IdentityKey::kSeedSize + kPublicKeySize;
constexpr std::size_t kPrivateMessageSize = 4 + kPrivateKeySize;
constexpr std::size_t kPublicMessageSize = 4 + kPublicKeySize;
// What every Ed25519 private-key message starts with: its type, then the
// field and length of the key bytes.
constexpr std::array<std::uint8_t, 4> kPrivateHeader{kTypeField, kEd25519Type, kDataField,
                                                     std::uint8_t{kPrivateKeySize}};
// A peer ID embeds a key message this short whole, as an identity multihash
// (function code 0, then the length), rather than hashing it.
constexpr std::uint8_t kIdentityMultihash = 0x00;
constexpr std::size_t kPeerIdSize = 2 + kPublicMessageSize;

static_assert(IdentityKey::kIdentityKeyTextSize == (kPrivateMessageSize + 2) / 3 * 4);

// Fixed-size key bytes, wiped when dropped.
template <std::size_t N>
struct SecretBytes {
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipeMemory(bytes.data(), bytes.size()); }

  std::array<std::uint8_t, N> bytes{};
};

// `what` failed, with OpenSSL's reason when it left one. Clears OpenSSL's
// error queue so that a stale reason never shows up under a later failure.
Error opensslError(std::string_view what) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return Error(fmt::format("{}: {}", what, reason));
}

}  // namespace

void IdentityKey::Free::operator()(evp_pkey_st* key) const {
  EVP_PKEY_free(key);
}

Result<IdentityKey> IdentityKey::generate() {
  SecretBytes<kSeedSize> seed;
  if (RAND_priv_bytes(seed.bytes.data(), static_cast<int>(seed.bytes.size())) != 1) {
    return fail(opensslError("reading the secure random source"));
  }
  return fromSeed(seed.bytes);
}

Result<IdentityKey> IdentityKey::fromSeed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kSeedSize) {
    return fail(fmt::format("an Ed25519 seed is {} bytes, not {}", kSeedSize, seed.size()));
  }
  KeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return fail(opensslError("making an Ed25519 key"));
  return IdentityKey(std::move(key));
}

Result<IdentityKey> IdentityKey::fromIdentityKeyText(std::string_view text) {
  if (text.size() != kIdentityKeyTextSize) {
    return fail(fmt::format("it is {} characters long, not {}", text.size(), kIdentityKeyTextSize));
  }
  // The block decoder counts the one padding character as a zero byte.
  SecretBytes<kPrivateMessageSize + 1> message;
  const int decoded = EVP_DecodeBlock(message.bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (decoded != static_cast<int>(message.bytes.size()) || !text.ends_with('=') || text.ends_with("==")) {
    return fail("it is not padded standard Base64");
  }
  const std::span<const std::uint8_t> bytes(message.bytes);
  if (!std::ranges::equal(bytes.first(kPrivateHeader.size()), kPrivateHeader)) {
    return fail("it is not a libp2p Ed25519 private key");
  }
  Result<IdentityKey> key = fromSeed(bytes.subspan(kPrivateHeader.size(), kSeedSize));
  if (!key) return fail(key.error());
  Result<Ed25519PublicKey> publicHalf = key->publicKey();
  if (!publicHalf) return fail(publicHalf.error());
  if (!std::ranges::equal(bytes.subspan(kPrivateHeader.size() + kSeedSize, kPublicKeySize), *publicHalf)) {
    return fail("its public key is not the one of its private key");
  }
  return key;
}

Result<Ed25519PublicKey> IdentityKey::publicKey() const {
  Ed25519PublicKey key{};
  std::size_t size = key.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), key.data(), &size) != 1 || size != key.size()) {
    return fail(opensslError("reading the Ed25519 public key"));
  }
  return key;
}

Result<SecretText> IdentityKey::identityKeyText() const {
  Result<Ed25519PublicKey> publicHalf = publicKey();
  if (!publicHalf) return fail(publicHalf.error());

  SecretBytes<kPrivateMessageSize> message;
  auto out = message.bytes.begin();
  out = std::ranges::copy(kPrivateHeader, out).out;
  std::size_t seedSize = kSeedSize;
  if (EVP_PKEY_get_raw_private_key(key_.get(), &*out, &seedSize) != 1 || seedSize != kSeedSize) {
    return fail(opensslError("reading the Ed25519 private key"));
  }
  std::ranges::copy(*publicHalf, out + kSeedSize);

  SecretText text(kIdentityKeyTextSize);
  // Writes the terminating NUL at data()[size()], which the string already holds.
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), message.bytes.data(),
                  static_cast<int>(message.bytes.size()));
  return text;
}

Result<std::string> IdentityKey::peerIdText() const {
  Result<Ed25519PublicKey> publicHalf = publicKey();
  if (!publicHalf) return fail(publicHalf.error());

  std::array<std::uint8_t, kPeerIdSize> peerId{};
  auto out = std::ranges::copy(std::array{kIdentityMultihash, std::uint8_t{kPublicMessageSize}, kTypeField,
                                          kEd25519Type, kDataField, std::uint8_t{kPublicKeySize}},
                               peerId.begin())
                 .out;
  std::ranges::copy(*publicHalf, out);
  return base58Encode(peerId);
}

}  // namespace oxel
