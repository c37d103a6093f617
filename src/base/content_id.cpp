/*
 * Computes a content's CID text and size by streaming its bytes through SHA-256 and writing a
 * fixed prefix plus the digest in base32. BackgroundContentHasher splits the work over two threads
 * with a ring of blocks: the feeding thread calls room(), writes, then calls filled(), while the
 * helper hashes handed-over blocks in order. The counters handed_ and hashed_ decide which thread
 * may touch a block. Only the feeding thread writes handed_, so it can read it without the lock.
 * finish() passes on the last partial block and drains the ring before taking the digest.
 */
#include "base/content_id.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/ascii.h"
#include "base/io.h"

namespace oxel {
namespace {

// CIDv1, the raw codec, sha2-256, 32 bytes of digest.
constexpr std::array<std::uint8_t, 4> kRawSha256Prefix{0x01, 0x55, 0x12, 0x20};
// What that prefix and the multibase "b" make of the text's start.
constexpr std::string_view kRawSha256TextPrefix = "bafkrei";

std::string base32Lower(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  out.reserve((size * 8 + 4) / 5);
  unsigned buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // The buffer is not masked: bits already written drift off the top, and at most 12 unread ones
    // (4 left over plus 8 new) matter.
    buffer = (buffer << 8) | bytes[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(buffer >> bits) & 0x1f];
    }
  }
  // The 36 bytes of a CID are 288 bits, which make 57 full characters and 3 bits over; those are
  // padded with zeros on the right into a 58th.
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
  // A finalized context takes no more input until it is initialized again.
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

BackgroundContentHasher::~BackgroundContentHasher() {
  if (!helper_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that the helper can not miss it between testing its condition and
    // going to sleep. Blocks still queued are then dropped unhashed.
    stopping_ = true;
  }
  changed_.notify_one();
  helper_.join();
}

std::span<char> BackgroundContentHasher::room() {
  // A full block is handed over only when more room is asked for, so update() with exactly 256 KiB
  // leaves it to finish().
  if (current().size == kBlockSize) handOver();
  Block& block = current();
  if (!block.bytes) block.bytes = std::make_unique_for_overwrite<char[]>(kBlockSize);
  return {block.bytes.get() + block.size, kBlockSize - block.size};
}

void BackgroundContentHasher::filled(std::size_t size) {
  current().size += size;
}

void BackgroundContentHasher::update(std::string_view bytes) {
  while (!bytes.empty()) {
    std::span<char> into = room();
    std::size_t n = std::min(into.size(), bytes.size());
    std::memcpy(into.data(), bytes.data(), n);
    filled(n);
    bytes.remove_prefix(n);
  }
}

void BackgroundContentHasher::handOver() {
  if (!helper_.joinable() && !startHelper()) {
    // No thread to hash beside: the block is hashed here, in the caller's time.
    hasher_.update(std::string_view(current().bytes.get(), current().size));
    current().size = 0;
    return;
  }
  std::unique_lock lock(mutex_);
  ++handed_;
  changed_.notify_one();
  // With 4 blocks handed over and none hashed, current() is block 0 again, which the helper may
  // still be reading; the wait ends once hashed_ reaches 1.
  changed_.wait(lock, [this] { return handed_ - hashed_ < kBlocks; });
  current().size = 0;
}

bool BackgroundContentHasher::startHelper() {
  try {
    helper_ = std::thread([this] { hashBlocks(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void BackgroundContentHasher::hashBlocks() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || hashed_ < handed_; });
    if (stopping_) return;
    const Block& block = blocks_[hashed_ % kBlocks];
    // Hashing runs unlocked so that the feeder can go on; the block stays untouched because
    // hashed_ moves past it only afterwards.
    lock.unlock();
    hasher_.update(std::string_view(block.bytes.get(), block.size));
    lock.lock();
    ++hashed_;
    changed_.notify_one();
  }
}

void BackgroundContentHasher::drain() {
  if (helper_.joinable()) {
    std::unique_lock lock(mutex_);
    // Once the counters are equal the helper no longer uses hasher_, so the calling thread may.
    changed_.wait(lock, [this] { return hashed_ == handed_; });
  }
  for (Block& block : blocks_) block.size = 0;
}

void BackgroundContentHasher::restart() {
  drain();
  hasher_.restart();
}

ContentId BackgroundContentHasher::finish() {
  const Block& last = current();
  if (!helper_.joinable()) {
    // Empty content may have no block allocated at all; the digest is then that of zero bytes.
    if (last.bytes) hasher_.update(std::string_view(last.bytes.get(), last.size));
  } else if (last.size > 0) {
    std::lock_guard lock(mutex_);
    ++handed_;
    changed_.notify_one();
  }
  drain();
  return hasher_.finish();
}

bool isRawSha256Cid(std::string_view cid) {
  return cid.size() >= kRawSha256TextPrefix.size() &&
         equalsIgnoringAsciiCase(cid.substr(0, kRawSha256TextPrefix.size()), kRawSha256TextPrefix);
}

bool sameRawCid(std::string_view cid, std::string_view local) {
  // An upper-case "B" prefix calls for an all upper-case text, so mixed case matches neither form.
  if (!cid.starts_with('B')) return cid == local;
  std::string upper(local);
  for (char& c : upper) c = toUpperAscii(c);
  return cid == upper;
}

Result<ContentId> identifyContent(const Context& context, int fd) {
  BackgroundContentHasher hasher;
  for (;;) {
    std::span<char> room = hasher.room();
    auto n = readSome(context, fd, room.data(), room.size());
    if (!n) return fail(n.error());
    if (*n == 0) return hasher.finish();
    hasher.filled(*n);
  }
}

}  // namespace oxel
