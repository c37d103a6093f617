#pragma once

#include <cstddef>
#include <string_view>

namespace oxel {

// One step of UTF-8 decoding. An invalid or truncated sequence, an overlong
// form, a surrogate or a code point above U+10FFFF counts as one invalid
// byte, so that a caller replacing bad input goes byte by byte.
struct Utf8Rune {
  char32_t code = 0;
  std::size_t size = 1;
  bool valid = false;
};

Utf8Rune decodeUtf8(std::string_view text, std::size_t at);

}  // namespace oxel
