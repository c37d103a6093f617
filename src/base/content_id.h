#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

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

// A ContentHasher that hashes on a thread of its own, so that hashing runs
// beside whatever brings the bytes (reading a file, sending it) and the two
// take the slower of their times rather than their sum. The bytes are filled
// into blocks this hasher owns and no block is filled again before it has been
// hashed, so that what is hashed is exactly what was handed over, however the
// source changes afterwards. Content that fits one block is hashed where it
// was handed over, by finish(): a small file starts no thread.
//
// One thread hands bytes over; the helper is started by the first block that
// is full while more bytes come, and joined by the destructor.
class BackgroundContentHasher {
 public:
  // Large enough that handing a block over (a wake-up of the other thread)
  // is rare beside hashing it, small enough that a block stays in a core's
  // cache; four of them let the filling run ahead of a helper that waits for
  // a core, and keep a hasher's memory at 1 MiB.
  static constexpr std::size_t kBlockSize = 256 << 10;

  BackgroundContentHasher() = default;
  ~BackgroundContentHasher();
  BackgroundContentHasher(const BackgroundContentHasher&) = delete;
  BackgroundContentHasher& operator=(const BackgroundContentHasher&) = delete;

  // Room for the next bytes, to be filled in place and then handed over
  // with filled(); waits while every block is still being hashed.
  std::span<char> room();
  // The first `size` bytes of the last room() are the next of the content.
  void filled(std::size_t size);
  // Copies bytes that live in someone else's buffer.
  void update(std::string_view bytes);
  // Forgets everything handed over so far.
  void restart();
  // The identity of everything handed over since the last restart, once the
  // helper has hashed it; restarts after.
  ContentId finish();

 private:
  static constexpr std::size_t kBlocks = 4;

  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
  };

  Block& current() { return blocks_[handed_ % kBlocks]; }
  // Hands the current block to the helper and waits for a free one.
  void handOver();
  bool startHelper();
  void hashBlocks();
  // Waits until the helper has hashed every block handed over, and empties
  // them all.
  void drain();

  std::array<Block, kBlocks> blocks_{};
  ContentHasher hasher_;      // the helper's while it runs
  std::uint64_t handed_ = 0;  // blocks handed over since the start; written under mutex_
  std::mutex mutex_;          // guards what follows
  std::condition_variable changed_;
  std::uint64_t hashed_ = 0;  // blocks the helper has finished
  bool stopping_ = false;
  std::thread helper_;  // none until a second block is needed
};

// Whether a CID text claims to be what rawCidText writes (a CIDv1, raw codec,
// sha2-256 in base32 of either letter case), so that it can be compared with
// one computed here. Any other form is opaque to this program.
bool isRawSha256Cid(std::string_view cid);

// Whether the CID text names the same content as `local` (from rawCidText):
// base32 is compared in the letter case its multibase prefix chose.
bool sameRawCid(std::string_view cid, std::string_view local);

// Reads `fd` from its current position to its end and identifies what it
// read, hashing one block while the next is read. Waits for a slow input as
// readSome does, so a signal ends it.
Result<ContentId> identifyContent(const Context& context, int fd);

}  // namespace oxel
