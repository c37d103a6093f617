#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace oxel {
namespace {

using testing::ProcessResult;
using testing::runOxel;

std::string usageText() {
  return runOxel({"--help"}).out;
}

TEST(Cli, NoCommandPrintsUsageToStderrAndFails) {
  ProcessResult r = runOxel({});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, usageText() + "oxel: no command given\n");
}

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
  ASSERT_TRUE(usage.ends_with("\n"));
  enum class Match { Line, EndsWith, Contains };
  struct Expected {
    Match match;
    std::string text;
  };
  const Expected expected[] = {
      {Match::Line, "oxel is a client for an oxel instance."},
      {Match::Line, ""},
      {Match::Line, "Usage:"},
      {Match::Line, "  oxel upload [--mime-type TYPE] [--tag TAG]... [--jobs N] FILE..."},
      {Match::Line, "  oxel upload --batch FILE|- [--jobs N]"},
      {Match::Line, "  oxel cid FILE|-..."},
      {Match::Line, "  oxel cid --batch FILE|-"},
      {Match::Line, "  oxel pin [--jobs N] FILE|-..."},
      {Match::Line, "  oxel delete CID..."},
      {Match::Line, "  oxel init [HANDLE|DID]"},
      {Match::Line, "  oxel --version"},
      {Match::Line, ""},
      {Match::Line, "Commands:"},
      {Match::Contains, "  upload "},
      {Match::Contains, "  cid "},
      {Match::Contains, "  pin "},
      {Match::Contains, "  delete "},
      {Match::Contains, "  init "},
      {Match::Line, ""},
      {Match::Line, "Common flags (each also settable by the environment variable in parens):"},
      {Match::EndsWith, "(OXEL_DOMAIN)"},
      {Match::EndsWith, "(OXEL_SERVER)"},
      {Match::EndsWith, "(OXEL_USER)"},
      {Match::EndsWith, "(OXEL_AUD)"},
      {Match::Line, ""},
      {Match::Line, "upload-only flags:"},
      {Match::Contains, "--mime-type"},
      {Match::Contains, "--tag"},
      {Match::Contains, "--batch"},
      {Match::Contains, "--dry-run"},
      {Match::Contains, "--skip-recorded"},
      {Match::Line, ""},
      {Match::Line, "cid:"},
      {Match::Contains, "never touches the network"},
      {Match::Line, ""},
      {Match::Contains, "share one login"},
      {Match::Line, ""},
      {Match::Contains, "OXEL_APP_PASSWORD"},
      {Match::Contains, "OXEL_APP_PASSWORD_FILE"},
      {Match::Line, ""},
      {Match::Line, "init:"},
      {Match::Contains, "OXEL_OWNER_DID"},
      {Match::Line, ""},
      {Match::Contains, "terminal"},
      {Match::Line, ""},
      {Match::Contains, "redirected"},
      {Match::Line, ""},
      {Match::Contains, "status 0"},
      {Match::Line, ""},
      {Match::Line, "Examples:"},
      {Match::Line, "  oxel upload ./photo.jpg > photo.oxel.json"},
      {Match::Line, "  oxel upload --tag oxel --tag v0.1.0 --tag nanopi-zero2 ./sdcard.img > sdcard.oxel.json"},
      {Match::Line, "  oxel upload --tag v1.2.0 dist/* > refs.jsonl"},
      {Match::Line, "  oxel upload --batch release.jsonl > refs.jsonl"},
      {Match::Line, "  oxel upload --batch release.jsonl --skip-recorded refs.jsonl >> refs.jsonl"},
      {Match::Line, "  oxel upload --dry-run --batch release.jsonl"},
      {Match::Line, "  oxel cid dist/*"},
      {Match::Line, "  oxel pin photo.oxel.json"},
      {Match::Line, "  oxel pin - < photo.oxel.json"},
      {Match::Line, "  oxel delete bafkrei..."},
      {Match::Line, "  oxel init"},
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
    return false;
  };
  // Every expected line appears, in this order, and the usage's blank lines
  // are all accounted for, so the blocks are exactly the ones listed.
  std::size_t at = 0;
  for (const Expected& e : expected) {
    while (at < lines.size() && !matches(e, lines[at])) {
      ASSERT_NE(lines[at], "") << "unexpected block before: " << e.text;
      ++at;
    }
    ASSERT_LT(at, lines.size()) << "missing or out of order: " << e.text;
    ++at;
  }
  ASSERT_EQ(at + 1, lines.size()) << "after the examples: " << usage.substr(usage.find("Examples:"));
  EXPECT_TRUE(lines.back().starts_with("  oxel init ")) << lines.back();
  EXPECT_TRUE(lines.back().ends_with(" > server.env")) << lines.back();
}

TEST(Cli, HelpAndVersionWordsSucceedOnStdoutIgnoringTheRest) {
  const std::string usage = usageText();
  const std::string version = "oxel " OXEL_VERSION "\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"-h"}, usage},
      {{"help"}, usage},
      {{"--help"}, usage},
      {{"help", "upload"}, usage},
      {{"-h", "--nope"}, usage},
      {{"-v"}, version},
      {{"version"}, version},
      {{"--version"}, version},
      {{"version", "--nope", "x"}, version},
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
  const Case cases[] = {
      {"-help", "\"-help\""}, {"Upload", "\"Upload\""},    {"-version", "\"-version\""}, {"--", "\"--\""},
      {"", "\"\""},           {"a\"b\n", "\"a\\\"b\\n\""},
  };
  for (const Case& c : cases) {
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
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "oxel: write: broken pipe\n");
}

}  // namespace
}  // namespace oxel
