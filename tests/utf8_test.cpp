/*
 * Feeds decodeUtf8 a table of byte strings and compares the status, length and code point it
 * reports for the sequence at the front. A valid sequence reports its full length. Incomplete and
 * invalid ones report length 1 and code point 0, so a caller that advances by the length moves on
 * one byte and can try again there.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace oxel {
namespace {

// The decoder's verdict decides what the terminal form waits for, what the
// JSON writer replaces and what the escaping shows byte by byte, so each
// kind of malformed sequence is pinned here with its status and length.
TEST(DecodeUtf8, ValidatesEachSequenceItsLeadByteAnnounces) {
  struct Case {
    const char* name;
    std::string_view text;
    Utf8Status status;
    std::size_t length;
    // Zero stands for no code point as well as for a decoded NUL, so only the status tells the two
    // apart.
    char32_t codePoint;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL row one byte long, where a plain literal would convert to an empty
  // view. Incomplete means the bytes so far are good and the text ran out; a wrong byte inside the
  // sequence makes it Invalid. Overlong forms are refused though their bits decode: C0 AF would
  // give 0x2F, a slash that fits in one byte. ED A0 80 would give the surrogate 0xD800, and F4 90
  // 80 80 gives 0x110000, one past the last code point.
  const Case cases[] = {
      {.name = "ascii, rest ignored", .text = "a\xff"sv, .status = Utf8Status::Valid, .length = 1, .codePoint = U'a'},
      {.name = "nul", .text = "\0"sv, .status = Utf8Status::Valid, .length = 1, .codePoint = 0},
      {.name = "two bytes", .text = "\xc3\xa9"sv, .status = Utf8Status::Valid, .length = 2, .codePoint = U'é'},
      {.name = "three bytes", .text = "\xe6\x97\xa5"sv, .status = Utf8Status::Valid, .length = 3, .codePoint = U'日'},
      {.name = "four bytes",
       .text = "\xf0\x9f\x98\x80"sv,
       .status = Utf8Status::Valid,
       .length = 4,
       .codePoint = U'😀'},
      {.name = "last code point",
       .text = "\xf4\x8f\xbf\xbf"sv,
       .status = Utf8Status::Valid,
       .length = 4,
       .codePoint = 0x10FFFF},
      {.name = "cut after the lead", .text = "\xe6"sv, .status = Utf8Status::Incomplete, .length = 1, .codePoint = 0},
      {.name = "cut inside", .text = "\xf0\x9f\x98"sv, .status = Utf8Status::Incomplete, .length = 1, .codePoint = 0},
      {.name = "stray continuation", .text = "\x80"sv, .status = Utf8Status::Invalid, .length = 1, .codePoint = 0},
      {.name = "lead without continuation",
       .text = "\xc3("sv,
       .status = Utf8Status::Invalid,
       .length = 1,
       .codePoint = 0},
      {.name = "overlong two bytes", .text = "\xc0\xaf"sv, .status = Utf8Status::Invalid, .length = 1, .codePoint = 0},
      {.name = "overlong three bytes",
       .text = "\xe0\x80\xaf"sv,
       .status = Utf8Status::Invalid,
       .length = 1,
       .codePoint = 0},
      {.name = "overlong four bytes",
       .text = "\xf0\x80\x80\xaf"sv,
       .status = Utf8Status::Invalid,
       .length = 1,
       .codePoint = 0},
      {.name = "surrogate", .text = "\xed\xa0\x80"sv, .status = Utf8Status::Invalid, .length = 1, .codePoint = 0},
      {.name = "past U+10FFFF",
       .text = "\xf4\x90\x80\x80"sv,
       .status = Utf8Status::Invalid,
       .length = 1,
       .codePoint = 0},
      {.name = "lead past F4",
       .text = "\xf5\x80\x80\x80"sv,
       .status = Utf8Status::Invalid,
       .length = 1,
       .codePoint = 0},
      {.name = "bad third byte", .text = "\xe6\x97("sv, .status = Utf8Status::Invalid, .length = 1, .codePoint = 0},
  };
  for (const Case& c : cases) {
    // Names the row in each failure message, since the compared values alone would not identify
    // it.
    SCOPED_TRACE(c.name);
    const Utf8Char decoded = decodeUtf8(c.text);
    EXPECT_EQ(decoded.status, c.status);
    EXPECT_EQ(decoded.length, c.length);
    EXPECT_EQ(decoded.codePoint, c.codePoint);
  }
}

}  // namespace
}  // namespace oxel
