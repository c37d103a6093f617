/*
 * Makes and checks HS256 tokens, with the base64url coding and random bytes they need. A token is
 * header.claims.signature, each part base64url; sign() and verify() both run mac() over the
 * encoded text of the first two parts, never over the decoded JSON. verify() settles form,
 * algorithm and signature before it parses the claims.
 */
#include "jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdlib>

#include "json_fields.h"

namespace oxel::testing {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
  std::size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Bad base64url, bad JSON and JSON that is not an object all come back as null, which textMember()
// and is_object() accept without throwing.
nlohmann::json parseObject(std::string_view part) {
  auto decoded = base64UrlDecode(part);
  if (!decoded) return nullptr;
  nlohmann::json value = nlohmann::json::parse(*decoded, nullptr, false);
  return value.is_object() ? value : nlohmann::json();
}

}  // namespace

std::string base64UrlEncode(std::string_view bytes) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : bytes) {
    buffer = (buffer << 8) | static_cast<unsigned char>(c);
    bits += 8;
    // "A" is 01000001: the loop emits 010000, "Q", and keeps 01. The tail pads that to 010000,
    // another "Q", so the result is "QQ".
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(buffer >> bits) & 0x3f];
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 0x3f];
  return out;
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
  // Such a length leaves one character over, whose six bits cannot fill a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value = sextet(c);
    if (value < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

TokenSigner::TokenSigner() : secret_(32, '\0') {
  // A predictable secret would let any test forge tokens by accident.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(secret_.data()), static_cast<int>(secret_.size())) != 1) std::abort();
}

std::string TokenSigner::mac(std::string_view signingInput) const {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), out.data(), &length);
  return std::string(reinterpret_cast<const char*>(out.data()), length);
}

std::string TokenSigner::sign(const nlohmann::json& claims) const {
  static const std::string header = base64UrlEncode(R"({"typ":"JWT","alg":"HS256"})");
  std::string signingInput = header + "." + base64UrlEncode(toJson(claims));
  return signingInput + "." + base64UrlEncode(mac(signingInput));
}

std::expected<nlohmann::json, std::string> TokenSigner::verify(std::string_view token) const {
  std::size_t first = token.find('.');
  // Searching from first + 1 when `first` is npos would wrap round to position 0.
  std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected("malformed token");
  }
  nlohmann::json header = parseObject(token.substr(0, first));
  // A missing or non-text "alg" gives nullopt, which also differs from "HS256".
  if (textMember(header, "alg") != "HS256") return std::unexpected("unsupported algorithm");
  auto signature = base64UrlDecode(token.substr(second + 1));
  std::string expected = mac(token.substr(0, second));
  // CRYPTO_memcmp reads expected.size() bytes from both sides, so the sizes must match first. Its
  // running time does not tell where the bytes differ.
  if (!signature || signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return std::unexpected("signature does not match");
  }
  // With dots at 3 and 7 the claims are the three characters from 4.
  nlohmann::json claims = parseObject(token.substr(first + 1, second - first - 1));
  if (!claims.is_object()) return std::unexpected("malformed claims");
  return claims;
}

}  // namespace oxel::testing

namespace oxel::testing {

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace oxel::testing

namespace oxel::testing {

std::string randomTokenId() {
  // 16 bytes are 128 bits, which encode to 22 characters.
  std::string random(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), static_cast<int>(random.size())) != 1) std::abort();
  return base64UrlEncode(random);
}

}  // namespace oxel::testing
