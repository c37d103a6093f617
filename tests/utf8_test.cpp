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
    char32_t codePoint;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"ascii, rest ignored", "a\xff"sv, Utf8Status::Valid, 1, U'a'},
      {"nul", "\0"sv, Utf8Status::Valid, 1, 0},
      {"two bytes", "\xc3\xa9"sv, Utf8Status::Valid, 2, U'é'},
      {"three bytes", "\xe6\x97\xa5"sv, Utf8Status::Valid, 3, U'日'},
      {"four bytes", "\xf0\x9f\x98\x80"sv, Utf8Status::Valid, 4, U'😀'},
      {"last code point", "\xf4\x8f\xbf\xbf"sv, Utf8Status::Valid, 4, 0x10FFFF},
      {"cut after the lead", "\xe6"sv, Utf8Status::Incomplete, 1, 0},
      {"cut inside", "\xf0\x9f\x98"sv, Utf8Status::Incomplete, 1, 0},
      {"stray continuation", "\x80"sv, Utf8Status::Invalid, 1, 0},
      {"lead without continuation", "\xc3("sv, Utf8Status::Invalid, 1, 0},
      {"overlong two bytes", "\xc0\xaf"sv, Utf8Status::Invalid, 1, 0},
      {"overlong three bytes", "\xe0\x80\xaf"sv, Utf8Status::Invalid, 1, 0},
      {"overlong four bytes", "\xf0\x80\x80\xaf"sv, Utf8Status::Invalid, 1, 0},
      {"surrogate", "\xed\xa0\x80"sv, Utf8Status::Invalid, 1, 0},
      {"past U+10FFFF", "\xf4\x90\x80\x80"sv, Utf8Status::Invalid, 1, 0},
      {"lead past F4", "\xf5\x80\x80\x80"sv, Utf8Status::Invalid, 1, 0},
      {"bad third byte", "\xe6\x97("sv, Utf8Status::Invalid, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Utf8Char decoded = decodeUtf8(c.text);
    EXPECT_EQ(decoded.status, c.status);
    EXPECT_EQ(decoded.length, c.length);
    EXPECT_EQ(decoded.codePoint, c.codePoint);
  }
}

}  // namespace
}  // namespace oxel
