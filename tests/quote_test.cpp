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
      {.in = ""sv, .want = R"("")"},
      {.in = "plain text"sv, .want = R"("plain text")"},
      {.in = R"(say "hi" \ bye)"sv, .want = R"("say \"hi\" \\ bye")"},
      {.in = "\a\b\f\n\r\t\v"sv, .want = R"("\a\b\f\n\r\t\v")"},
      {.in = "\0\x01\x1b\x7f"sv, .want = R"("\x00\x01\x1b\x7f")"},
      // C1 controls and non-ASCII spaces, separators and format characters.
      {.in = "\u0085 \u00a0 \u00ad \u2028 \u2029 \u200b \u3000 \ufeff"sv,
       .want = R"("\u0085 \u00a0 \u00ad \u2028 \u2029 \u200b \u3000 \ufeff")"},
      {.in = "\U000E0001 \U000F0000 \U0001FFFF"sv, .want = R"("\U000e0001 \U000f0000 \U0001ffff")"},
      // Letters, marks, symbols and emoji from several scripts stay readable.
      {.in = "héllo ñ 日本語 Ωμέγα e\u0301 € 😀"sv, .want = "\"héllo ñ 日本語 Ωμέγα e\u0301 € 😀\""},
      // Each byte that is not part of a well-formed sequence is escaped alone.
      {.in = "\xff"sv, .want = R"("\xff")"},
      {.in = "a\xc3"sv, .want = R"("a\xc3")"},                        // truncated sequence
      {.in = "\xc3\x28"sv, .want = R"("\xc3(")"},                     // lead byte without continuation
      {.in = "\xc0\xaf"sv, .want = R"("\xc0\xaf")"},                  // overlong "/"
      {.in = "\xe0\x80\xaf"sv, .want = R"("\xe0\x80\xaf")"},          // overlong, three bytes
      {.in = "\xed\xa0\x80"sv, .want = R"("\xed\xa0\x80")"},          // encoded surrogate
      {.in = "\xf4\x90\x80\x80"sv, .want = R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {.in = "\x80é"sv, .want = "\"\\x80é\""},                        // stray continuation, then valid text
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
      {.in = ""sv, .want = ""},
      // Ordinary text stays byte for byte, quotes and backslashes included.
      {.in = R"(say "hi" \ bye — héllo 日本語 😀 é)"sv, .want = R"(say "hi" \ bye — héllo 日本語 😀 é)"},
      // Non-printable characters that are no controls are quote()'s business.
      {.in = "\u00a0\u00ad\u200b\u2028\ufeff"sv, .want = "\u00a0\u00ad\u200b\u2028\ufeff"},
      {.in = "a\x1b]0;title\x07"
             "b"sv,
       .want = R"(a\x1b]0;title\ab)"},
      {.in = "line\r\noxel: forged\tline"sv, .want = R"(line\r\noxel: forged\tline)"},
      {.in = "\0\x01\x1f\x7f"sv, .want = R"(\x00\x01\x1f\x7f)"},
      {.in = "c1 \u0080 \u0085 \u009b2J \u009f"sv, .want = R"(c1 \u0080 \u0085 \u009b2J \u009f)"},
      // A lone byte of the C1 range is no UTF-8; it is escaped as a byte.
      {.in = "\x9b"
             "2J \xff \xc3"sv,
       .want = R"(\x9b2J \xff \xc3)"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeControls(c.in), c.want) << "input bytes: " << c.in;
}

}  // namespace
}  // namespace oxel
