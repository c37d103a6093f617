#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace oxel {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 fed piece by piece (OpenSSL's libcrypto), for files that are never
// held whole in memory.
class Sha256 {
 public:
  Sha256();
  // Forgets everything fed so far.
  void restart();
  void update(std::string_view bytes);
  // The digest of everything fed since the last restart; restarts after.
  Sha256Digest finish();

 private:
  struct Free {
    void operator()(void* context) const;
  };
  std::unique_ptr<void, Free> context_;
};

// What identifies a file's content the way an instance addresses its blobs:
// the text form of a CIDv1 with the raw codec over the SHA-256 of every byte,
// and how many bytes that was.
struct ContentId {
  std::string cid;
  std::int64_t size = 0;

  bool operator==(const ContentId&) const = default;
};

// "b" (multibase base32, lower case, no padding) and the bytes of version 1,
// the raw codec, the sha2-256 multihash code, its length and the digest.
std::string rawCidText(const Sha256Digest& digest);

// Hashes bytes as they come and counts them.
class ContentHasher {
 public:
  void restart();
  void update(std::string_view bytes);
  // The identity of everything fed since the last restart; restarts after.
  ContentId finish();

 private:
  Sha256 hash_;
  std::int64_t size_ = 0;
};

// Whether a CID text claims to be what rawCidText writes (a CIDv1, raw codec,
// sha2-256 in base32 of either letter case), so that it can be compared with
// one computed here. Any other form is opaque to this program.
bool isRawSha256Cid(std::string_view cid);

// Whether the CID text names the same content as `local` (from rawCidText):
// base32 is compared in the letter case its multibase prefix chose.
bool sameRawCid(std::string_view cid, std::string_view local);

// Reads `fd` from its current position to its end and identifies what it
// read. Waits for a slow input as readSome does, so a signal ends it.
Result<ContentId> identifyContent(const Context& context, int fd);

}  // namespace oxel
