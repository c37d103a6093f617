/*
 * Checks the terminal helpers themselves: a shell script run on a pseudo-terminal reports what it
 * sees and exits with a known status, and a table of escape sequences is stripped to plain text.
 */
#include "pty.h"

#include <gtest/gtest.h>

namespace oxel::testing {
namespace {

// What later end-to-end tests rely on: a controlling terminal on standard
// input and output, the environment given, typed lines arriving, standard
// error kept apart when asked for, and the exit status.
TEST(PtyProcess, RunsAChildOnTheTerminal) {
  // Opening /dev/tty succeeds only with a controlling terminal, which the -t tests alone would not
  // prove. The read holds the script until a line is typed.
  const std::string script =
      "if [ -t 0 ] && [ -t 1 ] && : </dev/tty; then echo on-a-terminal; fi; "
      "echo \"given=$OXEL_EXAMPLE\"; echo to-stderr >&2; "
      "IFS= read -r line; echo \"got <$line>\"; exit 3";
  struct Case {
    bool stderrToPipe;
    std::string_view err;
  };
  for (const Case& c : {Case{.stderrToPipe = true, .err = "to-stderr\n"}, Case{.stderrToPipe = false, .err = ""}}) {
    SCOPED_TRACE(c.stderrToPipe ? "standard error to a pipe" : "standard error on the terminal");
    PtyProcess child({"/bin/sh", "-c", script}, {.env = {{"OXEL_EXAMPLE", "yes"}}, .stderrToPipe = c.stderrToPipe});
    ASSERT_TRUE(child.terminal().waitFor("given=yes"));
    // Enter on a terminal sends a carriage return, which the terminal's input handling turns into
    // the newline that ends the read.
    child.terminal().send("hello\r");
    ProcessResult result = child.wait();
    EXPECT_EQ(result.exitCode, 3);
    const std::string seen = stripAnsi(result.out);
    EXPECT_NE(seen.find("on-a-terminal"), std::string::npos) << seen;
    EXPECT_NE(seen.find("got <hello>"), std::string::npos) << seen;
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(seen.find("to-stderr") != std::string::npos, !c.stderrToPipe) << seen;
  }
}

TEST(StripAnsi, KeepsOnlyTheText) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Covers colour, cursor and mode sequences, titles and links ended by BEL or by ESC and
  // backslash, and two-character escapes. A bare carriage return is kept.
  const Case cases[] = {
      {.in = "\x1b[1mbold\x1b[0m \x1b[38;5;196mred\x1b[0m", .out = "bold red"},
      {.in = "\x1b[?25l\r\x1b[2A\x1b[Jline\x1b[?25h", .out = "\rline"},
      {.in = "\x1b]0;window title\athen \x1b]8;;x\x1b\\text", .out = "then text"},
      {.in = "\0337saved\0338", .out = "saved"},
  };
  for (const Case& c : cases) EXPECT_EQ(stripAnsi(c.in), c.out);
}

}  // namespace
}  // namespace oxel::testing
