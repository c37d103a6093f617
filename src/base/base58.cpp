/*
 * Converts between bytes and base58 text by treating the input as one large number and rebuilding
 * it in the other base. Leading zeros are counted apart, since a number does not show them. The
 * result is kept least significant digit first, so that it grows at the back, and is reversed at
 * the end. Each input byte or character walks the whole result so far, so the time grows with the
 * square of the length.
 */
#include "base/base58.h"

#include <fmt/format.h>

namespace oxel {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr unsigned kBase = 58;

}  // namespace

std::string base58Encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;

  // Base-58 digits, least significant first. A byte needs at most 1.37 digits.
  std::vector<std::uint8_t> digits;
  digits.reserve((bytes.size() - zeros) * 138 / 100 + 1);
  for (std::uint8_t byte : bytes.subspan(zeros)) {
    unsigned carry = byte;
    // Multiplies the number so far by 256 and adds the byte. For bytes 1, 0: digit 1 becomes 256 =
    // 4 * 58 + 24, which is written "5R".
    for (std::uint8_t& digit : digits) {
      carry += unsigned{digit} << 8;
      digit = static_cast<std::uint8_t>(carry % kBase);
      carry /= kBase;
    }
    for (; carry > 0; carry /= kBase) digits.push_back(static_cast<std::uint8_t>(carry % kBase));
  }

  std::string text(zeros, kAlphabet.front());
  for (auto digit = digits.rbegin(); digit != digits.rend(); ++digit) text += kAlphabet[*digit];
  return text;
}

Result<std::vector<std::uint8_t>> base58Decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == kAlphabet.front()) ++ones;

  // Bytes, least significant first.
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = ones; i < text.size(); ++i) {
    std::size_t value = kAlphabet.find(text[i]);
    if (value == std::string_view::npos) return fail(fmt::format("invalid base58 character at offset {}", i));
    auto carry = static_cast<unsigned>(value);
    // The same step with 58: "5R" gives 4, then 4 * 58 + 24 = 256, stored as bytes 0, 1.
    for (std::uint8_t& byte : bytes) {
      carry += unsigned{byte} * kBase;
      byte = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    for (; carry > 0; carry >>= 8) bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
  }

  std::vector<std::uint8_t> decoded(ones, 0);
  decoded.insert(decoded.end(), bytes.rbegin(), bytes.rend());
  return decoded;
}

}  // namespace oxel
