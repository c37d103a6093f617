#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "find_program.h"
#include "process.h"
#include "pty.h"

namespace oxel {
namespace {

using testing::findProgram;
using testing::ProcessResult;
using testing::runProcess;
using testing::TempDir;

constexpr auto npos = std::string::npos;

const std::string kCompletions = std::string(OXEL_SOURCE_DIR) + "/completions";

std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A working directory with a few files, so that file completion has
// something to offer and something to leave out.
class CompletionFiles {
 public:
  CompletionFiles() {
    dir_.write("photo.jpg", "jpeg");
    dir_.write("release.jsonl", "{}\n");
    dir_.write("my file.txt", "text");
  }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

testing::ProcessOptions inDirectory(const std::string& workDir) {
  testing::ProcessOptions options;
  options.workDir = workDir;
  return options;
}

// What the bash completion offers for the words typed so far; the last word
// is the one being completed, as bash hands them over with '=' split off.
std::vector<std::string> bashCompletions(const std::string& workDir, const std::vector<std::string>& words) {
  std::vector<std::string> argv = {*findProgram("bash"),
                                   "--norc",
                                   "--noprofile",
                                   "-c",
                                   "source \"$0\" && COMP_WORDS=(\"$@\") && COMP_CWORD=$(($# - 1)) && _oxel; "
                                   "printf '%s\\n' \"${COMPREPLY[@]}\"",
                                   kCompletions + "/oxel.bash"};
  argv.insert(argv.end(), words.begin(), words.end());
  ProcessResult result = runProcess(argv, inDirectory(workDir));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  return sortedLines(result.out);
}

using Words = std::vector<std::string>;

const Words kFiles = {"my file.txt", "photo.jpg", "release.jsonl"};
const Words kDeleteFlags = {"--aud",      "--domain", "--help",   "--idle-timeout", "--json",
                            "--max-wait", "--retry",  "--server", "--user",         "--verbose"};
const Words kPinFlags = {"--aud",      "--domain", "--help",   "--idle-timeout", "--jobs",    "--json",
                         "--max-wait", "--retry",  "--server", "--user",         "--verbose", "--wait"};
const Words kUploadFlags = {"--aud",           "--batch",  "--domain",   "--dry-run",   "--help",   "--idle-timeout",
                            "--jobs",          "--json",   "--max-wait", "--mime-type", "--retry",  "--server",
                            "--skip-recorded", "--strict", "--tag",      "--user",      "--verbose"};

struct CompletionCase {
  Words words;
  Words want;
};

// Expectations shared by the bash and fish completions: command words, each
// command's flags, files only where a file is expected, and nothing after the
// one argument that ends the flags.
const CompletionCase kCases[] = {
    {.words = {"oxel", "up"}, .want = {"upload"}},
    {.words = {"oxel", "upload", "--"}, .want = kUploadFlags},
    {.words = {"oxel", "pin", "--"}, .want = kPinFlags},
    {.words = {"oxel", "delete", "--"}, .want = kDeleteFlags},
    {.words = {"oxel", "init", "--"}, .want = {"--help", "--key-file"}},
    {.words = {"oxel", "init", "--key-file", "re"}, .want = {"release.jsonl"}},
    {.words = {"oxel", "init", "--key-file", "release.jsonl", ""}, .want = {}},
    {.words = {"oxel", "upload", "--s"}, .want = {"--server", "--skip-recorded", "--strict"}},
    {.words = {"oxel", "upload", ""}, .want = kFiles},
    {.words = {"oxel", "upload", "ph"}, .want = {"photo.jpg"}},
    {.words = {"oxel", "upload", "--tag", "v1", "--mime-type", "text/plain", "my"}, .want = {"my file.txt"}},
    {.words = {"oxel", "pin", ""}, .want = kFiles},
    {.words = {"oxel", "upload", "--batch", "re"}, .want = {"release.jsonl"}},
    {.words = {"oxel", "upload", "--skip-recorded", "re"}, .want = {"release.jsonl"}},
    {.words = {"oxel", "cid", "--"}, .want = {"--batch", "--help", "--json", "--verbose"}},
    // cid takes any number of files, or a manifest instead.
    {.words = {"oxel", "cid", "photo.jpg", "my"}, .want = {"my file.txt"}},
    {.words = {"oxel", "cid", "--batch", "release.jsonl", ""}, .want = {}},
    // A flag's value is not a file unless the flag wants one.
    {.words = {"oxel", "upload", "--server", ""}, .want = {}},
    {.words = {"oxel", "upload", "-tag", ""}, .want = {}},
    {.words = {"oxel", "pin", "--retry", ""}, .want = {}},
    {.words = {"oxel", "pin", "--idle-timeout", "60s", "--retry=3", ""}, .want = kFiles},
    {.words = {"oxel", "delete", ""}, .want = {}},
    {.words = {"oxel", "init", ""}, .want = {}},
    // The manifest names the files, so none follows it.
    {.words = {"oxel", "upload", "--batch", "release.jsonl", ""}, .want = {}},
    // After the first argument every further word is an argument, never a
    // flag: more files to upload or pin.
    {.words = {"oxel", "upload", "photo.jpg", "--"}, .want = {}},
    {.words = {"oxel", "upload", "photo.jpg", ""}, .want = kFiles},
    {.words = {"oxel", "pin", "ref.json", ""}, .want = kFiles},
    {.words = {"oxel", "pin", "--jobs", ""}, .want = {}},
    // --wait takes its limit only after "=": the word after it is a file.
    {.words = {"oxel", "pin", "--wait", ""}, .want = kFiles},
    {.words = {"oxel", "delete", "bafk", ""}, .want = {}},
};

TEST(BashCompletion, OffersCommandsFlagsAndFilesWhereTheyBelong) {
  CompletionFiles files;
  for (const CompletionCase& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(bashCompletions(files.path(), c.words), c.want);
  }
}

TEST(BashCompletion, ReadsValuesJoinedWithEquals) {
  CompletionFiles files;
  const CompletionCase cases[] = {
      // bash splits "--batch=re" into three words at the '='.
      {.words = {"oxel", "upload", "--batch", "=", "re"}, .want = {"release.jsonl"}},
      {.words = {"oxel", "upload", "--batch", "="}, .want = kFiles},
      {.words = {"oxel", "upload", "--server", "=", "https://x", ""}, .want = kFiles},
      {.words = {"oxel", "upload", "--mime-type", "=", ""}, .want = {}},
  };
  for (const CompletionCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(bashCompletions(files.path(), c.words), c.want);
  }
}

// The flags as the command's own help lists them, written with two dashes.
Words helpFlags(const std::string& command) {
  ProcessResult help = testing::runOxel({command, "-h"});
  EXPECT_EQ(help.exitCode, 0) << help.err;
  Words flags;
  std::istringstream in(help.err);
  // The flag listing ends at the first empty line; the command's guide follows.
  for (std::string line; std::getline(in, line) && !line.empty();) {
    if (line.starts_with("  -")) flags.push_back("-" + line.substr(2, line.find(' ', 2) - 2));
  }
  return flags;
}

TEST(BashCompletion, OffersEveryFlagTheCommandsHelpLists) {
  CompletionFiles files;
  for (const std::string command : {"upload", "pin", "delete", "cid"}) {
    Words want = helpFlags(command);
    ASSERT_FALSE(want.empty()) << command;
    want.push_back("--help");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(bashCompletions(files.path(), {"oxel", command, "--"}), want) << command;
  }
}

TEST(BashCompletion, FirstWordIsACommand) {
  CompletionFiles files;
  EXPECT_EQ(bashCompletions(files.path(), {"oxel", ""}),
            (Words{"--help", "--version", "cid", "delete", "help", "init", "pin", "upload", "version"}));
}

// fish answers "complete -C" with each candidate and its description.
std::vector<std::string> fishCompletions(const std::string& fish, const std::string& workDir, const Words& words) {
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
  ProcessResult result = runProcess(
      {fish, "--no-config", "-c", "source $argv[1]; complete -C $argv[2]", kCompletions + "/oxel.fish", line},
      inDirectory(workDir));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  std::vector<std::string> names;
  for (const std::string& candidate : sortedLines(result.out))
    names.push_back(candidate.substr(0, candidate.find('\t')));
  return names;
}

TEST(FishCompletion, OffersCommandsFlagsAndFilesWhereTheyBelong) {
  std::optional<std::string> fish = findProgram("fish");
  if (!fish) GTEST_SKIP() << "fish is not installed";
  CompletionFiles files;
  for (const CompletionCase& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(fishCompletions(*fish, files.path(), c.words), c.want);
  }
}

// zsh completes only in an interactive shell, so this one types Tab on a
// pseudo-terminal and reads the listing zsh draws.
class ZshSession {
 public:
  ZshSession(const std::string& zsh, const std::string& workDir)
      : shell_({zsh, "-f", "-i"}, {.env = {{"TERM", "dumb"}, {"HOME", workDir}}, .columns = 200}) {
    // The prompt as typed differs from the prompt as drawn, so seeing the
    // drawn one means zsh has run the line and waits for the next.
    shell_.terminal().send("cd '" + workDir + "' && fpath=('" + kCompletions +
                           "' $fpath) && autoload -U compinit && compinit -u -D && "
                           "zstyle ':completion:*' list-prompt '' && oxel() { } && PS1='zsh%{%}-ready> '\r");
    EXPECT_TRUE(shell_.terminal().waitFor(kPrompt));
  }

  // Types the line and Tab on an empty line, waits for `last` (which zsh
  // lists last), and returns all that zsh drew for it, control sequences
  // stripped.
  std::string complete(const std::string& line, const std::string& last) {
    testing::Pty& terminal = shell_.terminal();
    settle();
    std::size_t before = terminal.output().size();
    terminal.send(line + "\t");
    EXPECT_TRUE(terminal.waitFor(last)) << line;
    return testing::stripAnsi(terminal.output().substr(before));
  }

 private:
  // Empties the line (Ctrl-U) and runs a command whose output differs from
  // its typed text; once that output and the next prompt have come, nothing
  // of an earlier completion can still arrive and be taken for the next one.
  void settle() {
    testing::Pty& terminal = shell_.terminal();
    const std::string mark = "settled-" + std::to_string(++rounds_ * 7);
    terminal.send(
        "\x15"
        "echo settled-$((" +
        std::to_string(rounds_) + " * 7))\r");
    EXPECT_TRUE(terminal.waitUntil(
        [&mark](const std::string& output) {
          std::size_t at = output.rfind(mark);
          return at != npos && output.find(kPrompt, at) != npos;
        },
        mark));
  }

  static constexpr const char* kPrompt = "zsh-ready> ";
  testing::PtyProcess shell_;
  int rounds_ = 0;
};

TEST(ZshCompletion, OffersEachCommandsFlagsAndKeepsBatchApart) {
  std::optional<std::string> zsh = findProgram("zsh");
  if (!zsh) GTEST_SKIP() << "zsh is not installed";
  CompletionFiles files;
  ZshSession session(*zsh, files.path());

  std::string commands = session.complete("oxel ", "version");
  for (const char* word : {"upload", "cid", "pin", "delete", "init", "help"}) {
    EXPECT_NE(commands.find(word), npos) << word;
  }

  std::string upload = session.complete("oxel upload --", "--user");
  for (const std::string& flag : kUploadFlags) EXPECT_NE(upload.find(flag), npos) << flag;

  // --batch rules out --mime-type and --tag, and a file name.
  std::string batch = session.complete("oxel upload --batch release.jsonl --", "--user");
  EXPECT_EQ(batch.find("--mime-type"), npos) << batch;
  EXPECT_EQ(batch.find("--tag"), npos) << batch;

  std::string pin = session.complete("oxel pin ", "release.jsonl");
  EXPECT_NE(pin.find("photo.jpg"), npos) << pin;

  std::string init = session.complete("oxel init --", "--key-file");
  EXPECT_NE(init.find("--help"), npos) << init;
}

}  // namespace
}  // namespace oxel
