#include "base/quote.h"

#include <gtest/gtest.h>

namespace oxel {
namespace {

TEST(Quote, EscapesWhatWouldNotShowAsItself) {
  struct Case {
    std::string_view in;
    const char* want;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {""sv, R"("")"},
      {"plain text"sv, R"("plain text")"},
      {R"(say "hi" \ bye)"sv, R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v"sv, R"("\a\b\f\n\r\t\v")"},
      {"\0\x01\x1b\x7f"sv, R"("\x00\x01\x1b\x7f")"},
      // C1 controls and non-ASCII spaces, separators and format characters.
      {"\u0085 \u00a0 \u00ad \u2028 \u2029 \u200b \u3000 \ufeff"sv,
       R"("\u0085 \u00a0 \u00ad \u2028 \u2029 \u200b \u3000 \ufeff")"},
      {"\U000E0001 \U000F0000 \U0001FFFF"sv, R"("\U000e0001 \U000f0000 \U0001ffff")"},
      // Letters, marks, symbols and emoji from several scripts stay readable.
      {"héllo ñ 日本語 Ωμέγα e\u0301 € 😀"sv, "\"héllo ñ 日本語 Ωμέγα e\u0301 € 😀\""},
      // Each byte that is not part of a well-formed sequence is escaped alone.
      {"\xff"sv, R"("\xff")"},
      {"a\xc3"sv, R"("a\xc3")"},                        // truncated sequence
      {"\xc3\x28"sv, R"("\xc3(")"},                     // lead byte without continuation
      {"\xc0\xaf"sv, R"("\xc0\xaf")"},                  // overlong "/"
      {"\xe0\x80\xaf"sv, R"("\xe0\x80\xaf")"},          // overlong, three bytes
      {"\xed\xa0\x80"sv, R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xf4\x90\x80\x80"sv, R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\x80é"sv, "\"\\x80é\""},                        // stray continuation, then valid text
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << "input bytes: " << c.in;
}

TEST(EscapeControls, EscapesOnlyWhatCouldDriveATerminalOrBreakTheLine) {
  struct Case {
    std::string_view in;
    const char* want;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {""sv, ""},
      // Ordinary text stays byte for byte, quotes and backslashes included.
      {R"(say "hi" \ bye — héllo 日本語 😀 é)"sv, R"(say "hi" \ bye — héllo 日本語 😀 é)"},
      // Non-printable characters that are no controls are quote()'s business.
      {"\u00a0\u00ad\u200b\u2028\ufeff"sv, "\u00a0\u00ad\u200b\u2028\ufeff"},
      {"a\x1b]0;title\x07"
       "b"sv,
       R"(a\x1b]0;title\ab)"},
      {"line\r\noxel: forged\tline"sv, R"(line\r\noxel: forged\tline)"},
      {"\0\x01\x1f\x7f"sv, R"(\x00\x01\x1f\x7f)"},
      {"c1 \u0080 \u0085 \u009b2J \u009f"sv, R"(c1 \u0080 \u0085 \u009b2J \u009f)"},
      // A lone byte of the C1 range is no UTF-8; it is escaped as a byte.
      {"\x9b"
       "2J \xff \xc3"sv,
       R"(\x9b2J \xff \xc3)"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeControls(c.in), c.want) << "input bytes: " << c.in;
}

}  // namespace
}  // namespace oxel
