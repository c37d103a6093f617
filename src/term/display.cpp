#include "term/display.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>
#include <utility>

namespace oxel {
namespace {

// The range the second byte must fall in, which rules out overlong forms,
// surrogates and values past U+10FFFF without decoding first.
std::pair<unsigned char, unsigned char> secondByteRange(unsigned char lead) {
  switch (lead) {
    case 0xE0:
      return {0xA0, 0xBF};
    case 0xED:
      return {0x80, 0x9F};
    case 0xF0:
      return {0x90, 0xBF};
    case 0xF4:
      return {0x80, 0x8F};
    default:
      return {0x80, 0xBF};
  }
}

std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

char32_t leadBits(unsigned char lead, std::size_t length) {
  switch (length) {
    case 2:
      return lead & 0x1Fu;
    case 3:
      return lead & 0x0Fu;
    default:
      return lead & 0x07u;
  }
}

bool inRanges(char32_t c, std::span<const std::pair<char32_t, char32_t>> ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [c](const auto& r) { return c >= r.first && c <= r.second; });
}

bool isZeroWidth(char32_t c) {
  static constexpr std::array<std::pair<char32_t, char32_t>, 7> kRanges{{
      {0x0300, 0x036F},
      {0x1AB0, 0x1AFF},
      {0x1DC0, 0x1DFF},
      {0x200B, 0x200F},
      {0x20D0, 0x20FF},
      {0xFE00, 0xFE0F},
      {0xFE20, 0xFE2F},
  }};
  return inRanges(c, kRanges);
}

bool isWide(char32_t c) {
  static constexpr std::array<std::pair<char32_t, char32_t>, 11> kRanges{{
      {0x1100, 0x115F},
      {0x2E80, 0x303E},
      {0x3041, 0xA4CF},
      {0xAC00, 0xD7A3},
      {0xF900, 0xFAFF},
      {0xFE30, 0xFE4F},
      {0xFF00, 0xFF60},
      {0xFFE0, 0xFFE6},
      {0x1F300, 0x1F64F},
      {0x1F900, 0x1F9FF},
      {0x20000, 0x3FFFD},
  }};
  return inRanges(c, kRanges);
}

}  // namespace

Utf8Char decodeUtf8(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t length = sequenceLength(lead);
  if (length == 0) return {};
  if (length == 1) return {Utf8Status::Valid, 1, lead};
  char32_t codePoint = leadBits(lead, length);
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= text.size()) return {Utf8Status::Incomplete, i, 0};
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto [low, high] = i == 1 ? secondByteRange(lead) : std::pair<unsigned char, unsigned char>{0x80, 0xBF};
    if (byte < low || byte > high) return {};
    codePoint = (codePoint << 6) | (byte & 0x3Fu);
  }
  return {Utf8Status::Valid, length, codePoint};
}

std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  while (!text.empty()) {
    const Utf8Char c = decodeUtf8(text);
    if (c.status != Utf8Status::Valid) {
      ++width;
      text.remove_prefix(1);
      continue;
    }
    if (isWide(c.codePoint)) {
      width += 2;
    } else if (!isZeroWidth(c.codePoint)) {
      width += 1;
    }
    text.remove_prefix(c.length);
  }
  return width;
}

std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    const Utf8Char c = decodeUtf8(text);
    text.remove_prefix(c.status == Utf8Status::Valid ? c.length : 1);
    ++count;
  }
  return count;
}

bool colourWanted() {
  const char* noColour = std::getenv("NO_COLOR");
  return noColour == nullptr || *noColour == '\0';
}

}  // namespace oxel
