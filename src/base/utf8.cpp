/*
 * Decodes one UTF-8 character by table-like rules. leadOf() turns the first byte into a length, a
 * range for the second byte and the first payload bits; decodeUtf8() then checks and adds the
 * remaining bytes.
 */
#include "base/utf8.h"

namespace oxel {
namespace {

// The allowed range of the second byte depends on the first: it is what
// rules out overlong forms, surrogates and values above U+10FFFF.
struct Lead {
  std::size_t size;
  unsigned char secondLow, secondHigh;
  char32_t bits;
};

Lead leadOf(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF, b & 0x1Fu};
  if (b == 0xE0) return {3, 0xA0, 0xBF, b & 0x0Fu};
  if (b == 0xED) return {3, 0x80, 0x9F, b & 0x0Fu};
  // 0xED also lies in this range, so its narrower rule has to be tested first; otherwise ED A0 80
  // would decode to the surrogate U+D800.
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF, b & 0x0Fu};
  if (b == 0xF0) return {4, 0x90, 0xBF, b & 0x07u};
  if (b == 0xF4) return {4, 0x80, 0x8F, b & 0x07u};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF, b & 0x07u};
  return {0, 0, 0, 0};
}

}  // namespace

Utf8Char decodeUtf8(std::string_view text) {
  const auto first = static_cast<unsigned char>(text[0]);
  if (first < 0x80) return {Utf8Status::Valid, 1, first};
  const Lead lead = leadOf(first);
  if (lead.size == 0) return {};
  char32_t code = lead.bits;
  for (std::size_t i = 1; i < lead.size; ++i) {
    // Reached only when the bytes so far fit: E2 82 is incomplete, while E0 80 is already invalid.
    if (i >= text.size()) return {Utf8Status::Incomplete, 1, 0};
    const auto byte = static_cast<unsigned char>(text[i]);
    const unsigned char low = i == 1 ? lead.secondLow : 0x80;
    const unsigned char high = i == 1 ? lead.secondHigh : 0xBF;
    if (byte < low || byte > high) return {};
    // For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC.
    code = (code << 6) | (byte & 0x3Fu);
  }
  return {Utf8Status::Valid, lead.size, code};
}

}  // namespace oxel
