/*
 * Checks IdentityKey against fixed answers and against a public key worked out separately with
 * OpenSSL, so that the class is not judged by its own output alone. A key comes in from a seed,
 * from a key text or from generation, and goes out as a public key, a Base64 key text or a Base58
 * peer ID. The helpers take a text apart into its 68-byte message, a 4-byte header, then 32 bytes
 * of seed and 32 of public key, and join the bytes it is expected to equal. The tests share
 * constants but no changing state, so their order does not matter.
 */
#include "instance/keys.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/base58.h"

namespace oxel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// RFC 8032, section 7.1, test 1.
constexpr std::array<std::uint8_t, 32> kRfcSeed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                                   0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                                   0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
constexpr Ed25519PublicKey kRfcPublicKey = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                            0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                            0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};

// Decodes padded standard Base64 whose length is a multiple of four.
Bytes fromBase64(std::string_view text) {
  // Room for the padding too: 92 characters give 92 / 4 * 3 = 69 bytes, of which one '=' later
  // takes off the last, leaving 68.
  Bytes bytes(text.size() / 4 * 3);
  int size =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // Bad Base64 comes back as an empty vector, which the callers notice by a size check or, in
  // rfcKeyTextWith, by at() throwing.
  if (size < 0) return {};
  // The block decoder counts padding as zero bytes.
  bytes.resize(static_cast<std::size_t>(size) - static_cast<std::size_t>(std::ranges::count(text, '=')));
  return bytes;
}

// The Ed25519 public key of `seed`, worked out with OpenSSL directly.
Bytes ed25519PublicKeyOf(std::span<const std::uint8_t> seed) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
  Bytes publicKey(32);
  // Goes in as the room in the buffer and comes back as the number of bytes written.
  std::size_t size = publicKey.size();
  // An empty result on failure makes the joined message 32 bytes short, so the comparison in the
  // test fails instead of passing by chance.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &size) != 1) return {};
  return publicKey;
}

// The parts are views, so a temporary vector may be passed: it lives until the full expression
// that calls this has ended, and the bytes are copied before that.
Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes joined;
  for (auto part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

// These headers are written out here rather than taken from the class, so that a changed header
// shows up as a failed comparison.
constexpr std::array<std::uint8_t, 4> kPrivateHeader = {0x08, 0x01, 0x12, 0x40};
constexpr std::array<std::uint8_t, 6> kPeerIdHeader = {0x00, 0x24, 0x08, 0x01, 0x12, 0x20};

// Pins all three outputs for one seed to literals, which catches a change of format that writing
// and reading back would both follow.
TEST(IdentityKey, KnownAnswerFromGivenSeed) {
  Result<IdentityKey> key = IdentityKey::fromSeed(kRfcSeed);
  ASSERT_TRUE(key) << key.error().text();

  Result<Ed25519PublicKey> publicKey = key->publicKey();
  ASSERT_TRUE(publicKey) << publicKey.error().text();
  EXPECT_EQ(*publicKey, kRfcPublicKey);

  Result<SecretText> text = key->identityKeyText();
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(text->view(),
            "CAESQJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");

  Result<std::string> peerId = key->peerIdText();
  ASSERT_TRUE(peerId) << peerId.error().text();
  EXPECT_EQ(*peerId, "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV");
}

constexpr std::string_view kRfcKeyText =
    "CAESQJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

std::string toBase64(std::span<const std::uint8_t> bytes) {
  // Rounds up to whole groups of three: 68 bytes give 70 / 3 * 4 = 92 characters. EVP_EncodeBlock
  // also writes a closing NUL, which falls on the string's own terminator.
  std::string text((bytes.size() + 2) / 3 * 4, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
  return text;
}

// The RFC key's message with one byte changed.
std::string rfcKeyTextWith(std::size_t index, std::uint8_t value) {
  // Indexes count decoded bytes, not characters: 0 to 3 are the header, 4 to 35 the seed and 36 to
  // 67 the public key. An index past 67 throws.
  Bytes message = fromBase64(kRfcKeyText);
  message.at(index) = value;
  return toBase64(message);
}

TEST(IdentityKey, ReadsBackTheKeyOfItsText) {
  Result<IdentityKey> key = IdentityKey::fromIdentityKeyText(kRfcKeyText);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->publicKey(), kRfcPublicKey);
  EXPECT_EQ(key->identityKeyText()->view(), kRfcKeyText);

  Result<IdentityKey> generated = IdentityKey::generate();
  ASSERT_TRUE(generated);
  // The text is a temporary that is gone after this statement, so the key has to be read in full
  // during the call.
  Result<IdentityKey> readBack = IdentityKey::fromIdentityKeyText(generated->identityKeyText()->view());
  ASSERT_TRUE(readBack) << readBack.error().text();
  EXPECT_EQ(*readBack->peerIdText(), *generated->peerIdText());
}

TEST(IdentityKey, TextThatHoldsNoEd25519KeyIsRefusedWithoutShowingIt) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string key(kRfcKeyText);
  // After the three wrong lengths, each text is 92 characters long again, so that it gets past the
  // length check to the refusal it is meant for. Cutting to 90 and adding "==" keeps the length
  // but leaves room for only 67 bytes. Index 67 is the last byte of the public key, where 0x1a
  // becomes 0x1b.
  const Case cases[] = {
      {.text = "", .error = "it is 0 characters long, not 92"},
      {.text = key.substr(0, 91), .error = "it is 91 characters long, not 92"},
      {.text = key + "=", .error = "it is 93 characters long, not 92"},
      {.text = key.substr(0, 40) + "*" + key.substr(41), .error = "it is not padded standard Base64"},
      {.text = key.substr(0, 40) + " " + key.substr(41), .error = "it is not padded standard Base64"},
      {.text = key.substr(0, 90) + "==", .error = "it is not padded standard Base64"},
      // A secp256k1 key, and a field that is not the key type.
      {.text = rfcKeyTextWith(1, 0x02), .error = "it is not a libp2p Ed25519 private key"},
      {.text = rfcKeyTextWith(0, 0x10), .error = "it is not a libp2p Ed25519 private key"},
      // One bit off in the public half: a damaged copy, not another key.
      {.text = rfcKeyTextWith(67, 0x1b), .error = "its public key is not the one of its private key"},
  };
  for (const Case& c : cases) {
    Result<IdentityKey> parsed = IdentityKey::fromIdentityKeyText(c.text);
    ASSERT_FALSE(parsed) << c.error;
    // The whole error is compared, so any part of the key text slipping into it would fail here.
    EXPECT_EQ(parsed.error().text(), c.error);
  }
}

TEST(IdentityKey, SeedOfWrongSizeIsAnError) {
  const std::array<std::uint8_t, 64> bytes{};
  // Both neighbours of 32, nothing at all, and 64, the size of seed and public key together, which
  // must not be cut down to its first half.
  for (std::size_t size : {0, 31, 33, 64}) {
    Result<IdentityKey> key = IdentityKey::fromSeed(std::span(bytes).first(size));
    ASSERT_FALSE(key) << size;
    EXPECT_EQ(key.error().text(), fmt::format("an Ed25519 seed is 32 bytes, not {}", size));
  }
}

TEST(IdentityKey, GeneratedKeyTextsHoldOneConsistentKeyPair) {
  Result<IdentityKey> key = IdentityKey::generate();
  ASSERT_TRUE(key) << key.error().text();
  Result<SecretText> text = key->identityKeyText();
  Result<std::string> peerIdText = key->peerIdText();
  Result<Ed25519PublicKey> publicKey = key->publicKey();
  ASSERT_TRUE(text && peerIdText && publicKey);

  ASSERT_EQ(text->size(), IdentityKey::kIdentityKeyTextSize);
  // 68 bytes are 22 groups of three and two bytes over, which takes exactly one '='.
  EXPECT_TRUE(text->view().ends_with('=') && !text->view().ends_with("=="));
  Bytes message = fromBase64(text->view());
  // Has to stop the test on a mismatch, since subspan(4, 32) is undefined on a message shorter
  // than 36 bytes.
  ASSERT_EQ(message.size(), 68u);
  auto seed = std::span(message).subspan(4, 32);
  // The first comparison derives the public half from the seed without IdentityKey; the second
  // shows that publicKey() reports that same half.
  EXPECT_EQ(concat({kPrivateHeader, seed, ed25519PublicKeyOf(seed)}), message);
  EXPECT_EQ(concat({kPrivateHeader, seed, *publicKey}), message);

  ASSERT_EQ(peerIdText->size(), IdentityKey::kPeerIdTextSize);
  EXPECT_TRUE(peerIdText->starts_with("12D3KooW")) << *peerIdText;
  Result<Bytes> peerId = base58Decode(*peerIdText);
  ASSERT_TRUE(peerId) << peerId.error().text();
  // The peer ID decodes to 38 bytes, the 6 of the header and the 32 of the public key, so nothing
  // of the seed is in it.
  EXPECT_EQ(*peerId, concat({kPeerIdHeader, *publicKey}));
}

TEST(IdentityKey, EveryGenerationIsANewKey) {
  Result<IdentityKey> first = IdentityKey::generate();
  Result<IdentityKey> second = IdentityKey::generate();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->identityKeyText()->view(), second->identityKeyText()->view());
  EXPECT_NE(*first->peerIdText(), *second->peerIdText());
}

}  // namespace
}  // namespace oxel
