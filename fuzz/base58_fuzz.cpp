// base58btc both ways. The input is decoded as text and encoded as bytes.
//
// Beside not crashing: each direction undoes the other exactly, leading zero
// bytes and leading "1"s included, and a refused text holds a character
// outside the alphabet.

#include <span>

#include "base/base58.h"
#include "fuzz_support.h"

namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oxel;
  using fuzz::require;
  std::string_view text = fuzz::asText(data, size);
  bool inAlphabet = text.find_first_not_of(kAlphabet) == std::string_view::npos;
  auto decoded = base58Decode(text);
  require(decoded.has_value() == inAlphabet, "exactly the texts in the alphabet decode");
  if (decoded) require(base58Encode(*decoded) == text, "encoding a decoded text gives the text back");

  std::span<const std::uint8_t> bytes(data, size);
  std::string encoded = base58Encode(bytes);
  require(encoded.find_first_not_of(kAlphabet) == std::string::npos, "encoding uses the alphabet only");
  auto back = base58Decode(encoded);
  require(back.has_value() && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()),
          "decoding an encoded text gives the bytes back");
  return 0;
}
