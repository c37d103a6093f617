/*
 * Computes SHA-256 digests through OpenSSL and turns them into the text form of a CID. Bytes go
 * through the incremental hash, its digest is framed by cidV1, and base32Lower writes the result
 * as text.
 */
#include "cid.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace oxel::testing {

void Sha256::Free::operator()(void* ctx) const {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx));
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Without a digest context no test result could be trusted; stop loudly.
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_.get()), EVP_sha256(), nullptr) != 1) std::abort();
}

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_.get()), bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_.get()), digest.data(), &length);
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

std::string hexLower(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : digest) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

// Fewer than five bits wait between bytes, so older bits shifted out of the buffer are no longer
// needed. The single byte "h" (01101000) gives 01101, 'n', and the remaining 000 is filled up with
// zeros to 'a', hence "na". Empty input gives an empty string.
std::string base32Lower(std::string_view bytes) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : bytes) {
    buffer = (buffer << 8) | static_cast<std::uint8_t>(c);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(buffer >> bits) & 0x1f];
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 0x1f];
  return out;
}

std::string cidV1(CidCodec codec, const Sha256Digest& digest) {
  constexpr std::uint8_t kVersion = 0x01, kSha256 = 0x12;
  // Four header bytes and 32 digest bytes make 36, or 288 bits, so the text has 58 base32
  // characters after the "b".
  std::string bytes{static_cast<char>(kVersion), static_cast<char>(codec), static_cast<char>(kSha256),
                    static_cast<char>(digest.size())};
  bytes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return "b" + base32Lower(bytes);
}

std::string rawCid(std::string_view bytes) {
  return cidV1(CidCodec::Raw, sha256(bytes));
}

}  // namespace oxel::testing
