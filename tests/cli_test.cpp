/*
 * Runs oxel as a child process and checks what it prints and returns for its top-level words:
 * usage, version, unknown words, and a standard output that cannot be written. Tests that need the
 * usage text capture it from a --help run through usageText(), so the wording itself is pinned in
 * one test alone. That test cuts the text with splitLines() and walks the lines beside an ordered
 * list of expectations. The tests share no state; each starts the processes it needs.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace oxel {
namespace {

using testing::ProcessResult;
using testing::runOxel;

// Takes standard output alone, so a --help that fails shows up as an empty or short text in the
// caller; the exit code of --help is checked in HelpAndVersionWordsSucceedOnStdoutIgnoringTheRest.
std::string usageText() {
  return runOxel({"--help"}).out;
}

TEST(Cli, NoCommandPrintsUsageToStderrAndFails) {
  // With no command the usage is part of the error: it goes to standard error with the error line
  // last, and standard output stays empty, so a redirected file receives nothing.
  ProcessResult r = runOxel({});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, usageText() + "oxel: no command given\n");
}

// Keeps empty lines, because the usage test counts them as block separators. Text after the last
// newline is dropped: "a\n\nb" gives {"a", ""}.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(Cli, UsageCarriesSynopsisFlagsAndExamplesInOrder) {
  const std::string usage = usageText();
  // splitLines() would silently drop an unterminated last line, so this has to hold before the
  // line counts below mean anything.
  ASSERT_TRUE(usage.ends_with("\n"));
  // Line wants the whole line, EndsWith leaves the start of it free, and Contains pins just a
  // fragment. Blank lines have to be listed as Line: an empty text under Contains would match
  // whatever line came next.
  enum class Match { Line, EndsWith, Contains };
  struct Expected {
    Match match;
    std::string text;
  };
  // Order matters, and each blank entry uses up one blank line of the usage. Other lines may stand
  // between two entries unlisted, so a new flag inside a block needs no entry, but a new block
  // does.
  const Expected expected[] = {
      {.match = Match::Line, .text = "oxel is a client for an oxel instance."},
      {.match = Match::Line, .text = ""},
      {.match = Match::Line, .text = "Usage:"},
      {.match = Match::Line, .text = "  oxel upload [--mime-type TYPE] [--tag TAG]... [--jobs N] [--json] FILE..."},
      {.match = Match::Line, .text = "  oxel upload --batch FILE|- [--jobs N]"},
      {.match = Match::Line, .text = "  oxel cid [--json] FILE|-..."},
      {.match = Match::Line, .text = "  oxel cid --batch FILE|-"},
      {.match = Match::Line, .text = "  oxel pin [--jobs N] [--json] [--wait[=DURATION]] FILE|-..."},
      {.match = Match::Line, .text = "  oxel delete [--json] CID..."},
      {.match = Match::Line, .text = "  oxel init [HANDLE|DID]"},
      {.match = Match::Line, .text = "  oxel --version"},
      {.match = Match::Line, .text = ""},
      {.match = Match::Line, .text = "Commands:"},
      {.match = Match::Contains, .text = "  upload "},
      {.match = Match::Contains, .text = "  cid "},
      {.match = Match::Contains, .text = "  pin "},
      {.match = Match::Contains, .text = "  delete "},
      {.match = Match::Contains, .text = "  init "},
      {.match = Match::Line, .text = ""},
      {.match = Match::Line, .text = "Common flags (each also settable by the environment variable in parens):"},
      {.match = Match::EndsWith, .text = "(OXEL_DOMAIN)"},
      {.match = Match::EndsWith, .text = "(OXEL_SERVER)"},
      {.match = Match::EndsWith, .text = "(OXEL_USER)"},
      {.match = Match::EndsWith, .text = "(OXEL_AUD)"},
      {.match = Match::Line, .text = ""},
      {.match = Match::Line, .text = "upload-only flags:"},
      {.match = Match::Contains, .text = "--mime-type"},
      {.match = Match::Contains, .text = "--tag"},
      {.match = Match::Contains, .text = "--batch"},
      {.match = Match::Contains, .text = "--dry-run"},
      {.match = Match::Contains, .text = "--skip-recorded"},
      {.match = Match::Line, .text = ""},
      {.match = Match::Line, .text = "cid:"},
      {.match = Match::Contains, .text = "never touches the network"},
      {.match = Match::Line, .text = ""},
      {.match = Match::Contains, .text = "share one login"},
      {.match = Match::Line, .text = ""},
      {.match = Match::Contains, .text = "OXEL_APP_PASSWORD"},
      {.match = Match::Contains, .text = "OXEL_APP_PASSWORD_FILE"},
      {.match = Match::Line, .text = ""},
      {.match = Match::Line, .text = "init:"},
      {.match = Match::Contains, .text = "OXEL_OWNER_DID"},
      {.match = Match::Line, .text = ""},
      {.match = Match::Contains, .text = "terminal"},
      {.match = Match::Line, .text = ""},
      {.match = Match::Contains, .text = "redirected"},
      {.match = Match::Line, .text = ""},
      {.match = Match::Contains, .text = "oxel init --key-file FILE"},
      {.match = Match::Line, .text = ""},
      {.match = Match::Contains, .text = "status 0"},
      {.match = Match::Line, .text = ""},
      {.match = Match::Line, .text = "Examples:"},
      {.match = Match::Line, .text = "  oxel upload ./photo.jpg > photo.oxel.json"},
      {.match = Match::Line,
       .text = "  oxel upload --tag oxel --tag v0.1.0 --tag nanopi-zero2 ./sdcard.img > sdcard.oxel.json"},
      {.match = Match::Line, .text = "  oxel upload --tag v1.2.0 dist/* > refs.jsonl"},
      {.match = Match::Line, .text = "  oxel upload --batch release.jsonl > refs.jsonl"},
      {.match = Match::Line, .text = "  oxel upload --batch release.jsonl --skip-recorded refs.jsonl >> refs.jsonl"},
      {.match = Match::Line, .text = "  oxel upload --dry-run --batch release.jsonl"},
      {.match = Match::Line, .text = "  oxel cid dist/*"},
      {.match = Match::Line, .text = "  oxel pin photo.oxel.json"},
      {.match = Match::Line, .text = "  oxel pin - < photo.oxel.json"},
      {.match = Match::Line, .text = "  oxel delete bafkrei..."},
      {.match = Match::Line, .text = "  oxel init"},
  };
  const std::vector<std::string> lines = splitLines(usage);
  auto matches = [](const Expected& e, const std::string& line) {
    switch (e.match) {
      case Match::Line:
        return line == e.text;
      case Match::EndsWith:
        return line.ends_with(e.text);
      case Match::Contains:
        return line.find(e.text) != std::string::npos;
    }
    // The switch has no default and handles each enumerator, so this return just closes the path
    // for a value outside the enum.
    return false;
  };
  // Every expected line appears, in this order, and the usage's blank lines
  // are all accounted for, so the blocks are exactly the ones listed.
  std::size_t at = 0;
  for (const Expected& e : expected) {
    // Steps over lines that no entry names. The bound is tested first because lines[at] is invalid
    // once the walk has reached the end.
    while (at < lines.size() && !matches(e, lines[at])) {
      // A blank line may be matched but not skipped. Skipping one would let a whole extra block
      // pass unnoticed.
      ASSERT_NE(lines[at], "") << "unexpected block before: " << e.text;
      ++at;
    }
    // Reaching the end means the entry did not turn up after the previous match. The step past a
    // matched line keeps it from serving two entries: a line with OXEL_APP_PASSWORD_FILE also
    // satisfies the OXEL_APP_PASSWORD entry, and then another line must satisfy the next one.
    ASSERT_LT(at, lines.size()) << "missing or out of order: " << e.text;
    ++at;
  }
  // Exactly one line must remain. If "  oxel init" matched at index 58, at is now 59 and the usage
  // must have 60 lines; the last is checked by its two ends below. "Examples:" was matched
  // earlier, so the find in the message succeeds.
  ASSERT_EQ(at + 1, lines.size()) << "after the examples: " << usage.substr(usage.find("Examples:"));
  EXPECT_TRUE(lines.back().starts_with("  oxel init ")) << lines.back();
  EXPECT_TRUE(lines.back().ends_with(" > server.env")) << lines.back();
}

TEST(Cli, HelpAndVersionWordsSucceedOnStdoutIgnoringTheRest) {
  const std::string usage = usageText();
  // Adjacent literals are joined at compile time, so OXEL_VERSION must be defined as a quoted
  // string.
  const std::string version = "oxel " OXEL_VERSION "\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The first word alone decides: words after it are not checked, not even an undefined flag such
  // as --nope.
  const Case cases[] = {
      {.args = {"-h"}, .out = usage},
      {.args = {"help"}, .out = usage},
      {.args = {"--help"}, .out = usage},
      {.args = {"help", "upload"}, .out = usage},
      {.args = {"-h", "--nope"}, .out = usage},
      {.args = {"-v"}, .out = version},
      {.args = {"version"}, .out = version},
      {.args = {"--version"}, .out = version},
      {.args = {"version", "--nope", "x"}, .out = version},
  };
  for (const Case& c : cases) {
    ProcessResult r = runOxel(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, UnknownWordsFailWithoutUsage) {
  struct Case {
    std::string word;
    std::string quoted;
  };
  // The quoted form is what the error shows: quotes and newlines are escaped, which keeps the
  // message on one line, and an empty word stays visible as "". The single-dash -help is unknown
  // here although it works after a command.
  const Case cases[] = {
      {.word = "-help", .quoted = "\"-help\""},
      {.word = "Upload", .quoted = "\"Upload\""},
      {.word = "-version", .quoted = "\"-version\""},
      {.word = "--", .quoted = "\"--\""},
      {.word = "", .quoted = "\"\""},
      {.word = "a\"b\n", .quoted = "\"a\\\"b\\n\""},
  };
  for (const Case& c : cases) {
    // The trailing --help shows that a later help flag does not rescue an unknown first word.
    ProcessResult r = runOxel({c.word, "--help"});
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "oxel: unknown command " + c.quoted + "; want upload, pin, delete, or init\n" +
                  "hint: oxel cid FILE... prints the content IDs of files; \"oxel --help\" lists every command\n");
  }
}

// Help or version that cannot be written is a failure, not a silent success.
TEST(Cli, UnwritableStdoutFails) {
  for (const char* word : {"--help", "--version"}) {
    // The shell receives the binary as $0 and the word as $1, so neither needs quoting inside the
    // script. exec replaces the shell, which makes the exit code oxel's own. On Linux, writes to
    // /dev/full fail with "no space left on device".
    ProcessResult r = testing::runProcess({"/bin/sh", "-c", "exec \"$0\" \"$1\" >/dev/full", OXEL_BINARY, word});
    EXPECT_EQ(r.exitCode, 1) << word;
    EXPECT_EQ(r.err, "oxel: write: no space left on device\n") << word;
  }
}

// A pipeline whose reader ended early (`oxel --help | head -0`) gets the same
// one-line error and status 1, not a death by SIGPIPE.
TEST(Cli, StdoutWithoutReaderFails) {
  testing::ProcessOptions options;
  options.stdoutReaderGone = true;
  ProcessResult r = runOxel({"--version"}, options);
  // Death by SIGPIPE would be reported as a signal, so zero here shows that the program saw the
  // failed write and exited by itself.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "oxel: write: broken pipe\n");
}

}  // namespace
}  // namespace oxel
