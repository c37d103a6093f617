#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace oxel::testing {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 fed piece by piece, for bodies that are never held whole in memory.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // The digest of everything fed so far; the object is spent afterwards.
  Sha256Digest finish();

 private:
  struct Free {
    void operator()(void* ctx) const;
  };
  std::unique_ptr<void, Free> ctx_;
};

Sha256Digest sha256(std::string_view bytes);
std::string hexLower(const Sha256Digest& digest);

// RFC 4648 base32 in lower case without padding, the multibase "b" alphabet.
std::string base32Lower(std::string_view bytes);

// Multicodec codes of the content kinds the sandbox names.
enum class CidCodec : std::uint8_t { Raw = 0x55, DagPb = 0x70, DagCbor = 0x71 };

// The text form of a CIDv1 over a sha2-256 digest: "b" and base32 of
// version, codec, multihash code, digest length and digest.
std::string cidV1(CidCodec codec, const Sha256Digest& digest);

// The CID an instance gives a blob: raw codec over exactly these bytes.
std::string rawCid(std::string_view bytes);

}  // namespace oxel::testing
