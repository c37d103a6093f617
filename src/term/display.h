#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace oxel {

enum class Utf8Status { Valid, Incomplete, Invalid };

// One character at the start of a text. `length` is the bytes it takes when
// valid, and 1 when invalid (the byte to skip); an incomplete text is a
// valid beginning cut short.
struct Utf8Char {
  Utf8Status status = Utf8Status::Invalid;
  std::size_t length = 1;
  char32_t codePoint = 0;
};

// Decodes the character at the start of a non-empty text, refusing overlong
// forms, surrogates and values past U+10FFFF.
Utf8Char decodeUtf8(std::string_view text);

// The terminal columns a text without control characters (see
// escapeControls) takes: two for wide East Asian characters and emoji, none
// for combining marks, one for the rest.
std::size_t displayWidth(std::string_view text);

// Whether output may be coloured: unless NO_COLOR is set to a non-empty value.
bool colourWanted();

// The number of characters in a UTF-8 text (an invalid byte counts as one).
std::size_t characterCount(std::string_view text);

}  // namespace oxel
