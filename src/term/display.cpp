/*
 * Text measurement for terminal drawing, and the check that decides on colour. displayWidth and
 * characterCount both walk a UTF-8 text by decoding its front and cutting off what was read, and
 * both step over an invalid byte singly so that the walk ends. They differ in what they add up:
 * "e" followed by U+0301 is two characters but one column.
 */
#include "term/display.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>
#include <utility>

namespace oxel {
namespace {

bool inRanges(char32_t c, std::span<const std::pair<char32_t, char32_t>> ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [c](const auto& r) { return c >= r.first && c <= r.second; });
}

// Both range tables are inclusive at each end and share no code point, so the order of the tests
// in displayWidth does not affect the result.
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

std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  while (!text.empty()) {
    const Utf8Char c = decodeUtf8(text);
    if (!c.valid()) {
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

bool colourWanted(const Environment& environment) {
  return !environment.get("NO_COLOR");
}

}  // namespace oxel
