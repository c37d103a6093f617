#include "base/content_id.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

#include "base/ascii.h"
#include "base/io.h"

namespace oxel {
namespace {

// CIDv1, the raw codec, sha2-256, 32 bytes of digest.
constexpr std::array<std::uint8_t, 4> kRawSha256Prefix{0x01, 0x55, 0x12, 0x20};
// What that prefix and the multibase "b" make of the text's start.
constexpr std::string_view kRawSha256TextPrefix = "bafkrei";

// Reads of a whole file go in pieces this large: big enough that the hash,
// not the system calls, sets the pace.
constexpr std::size_t kReadPiece = 1 << 20;

std::string base32Lower(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  out.reserve((size * 8 + 4) / 5);
  unsigned buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    buffer = (buffer << 8) | bytes[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(buffer >> bits) & 0x1f];
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 0x1f];
  return out;
}

}  // namespace

void Sha256::Free::operator()(void* context) const {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context));
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  restart();
}

void Sha256::restart() {
  // Without a digest context no CID could be computed or checked; there is
  // no sound way on, and it only happens when memory is gone.
  if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_.get()), EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_.get()), bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_.get()), digest.data(), &length);
  restart();
  return digest;
}

std::string rawCidText(const Sha256Digest& digest) {
  std::array<std::uint8_t, kRawSha256Prefix.size() + sizeof(Sha256Digest)> bytes{};
  std::copy(kRawSha256Prefix.begin(), kRawSha256Prefix.end(), bytes.begin());
  std::copy(digest.begin(), digest.end(), bytes.begin() + kRawSha256Prefix.size());
  return "b" + base32Lower(bytes.data(), bytes.size());
}

void ContentHasher::restart() {
  hash_.restart();
  size_ = 0;
}

void ContentHasher::update(std::string_view bytes) {
  hash_.update(bytes);
  size_ += static_cast<std::int64_t>(bytes.size());
}

ContentId ContentHasher::finish() {
  ContentId id{rawCidText(hash_.finish()), size_};
  size_ = 0;
  return id;
}

bool isRawSha256Cid(std::string_view cid) {
  return cid.size() >= kRawSha256TextPrefix.size() &&
         equalsIgnoringAsciiCase(cid.substr(0, kRawSha256TextPrefix.size()), kRawSha256TextPrefix);
}

bool sameRawCid(std::string_view cid, std::string_view local) {
  if (!cid.starts_with('B')) return cid == local;
  std::string upper(local);
  for (char& c : upper) c = toUpperAscii(c);
  return cid == upper;
}

Result<ContentId> identifyContent(const Context& context, int fd) {
  std::vector<char> piece(kReadPiece);
  ContentHasher hasher;
  for (;;) {
    auto n = readSome(context, fd, piece.data(), piece.size());
    if (!n) return fail(n.error());
    if (*n == 0) return hasher.finish();
    hasher.update(std::string_view(piece.data(), *n));
  }
}

}  // namespace oxel
