#pragma once

#include <cstddef>
#include <string_view>

namespace oxel {

enum class Utf8Status { Valid, Incomplete, Invalid };

// One character at the start of a text. `length` is the bytes it takes when
// valid, and 1 otherwise (the byte a caller replacing bad input skips); an
// incomplete text is a valid beginning cut short, which a reader of a stream
// may complete with the bytes still to come.
struct Utf8Char {
  Utf8Status status = Utf8Status::Invalid;
  std::size_t length = 1;
  char32_t codePoint = 0;

  bool valid() const { return status == Utf8Status::Valid; }
};

// Decodes the character at the start of a non-empty text, refusing overlong
// forms, surrogates and values past U+10FFFF.
Utf8Char decodeUtf8(std::string_view text);

}  // namespace oxel
