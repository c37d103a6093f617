// The upload progress line as a user meets it: the built binary on a real
// pseudo-terminal against the loopback sandbox, with the terminal's output
// replayed on a virtual screen to see what is left once the command is done.
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "nsids.h"
#include "pty.h"
#include "virtual_screen.h"

namespace oxel {
namespace {

using testing::CannedAnswer;
using testing::E2eTest;
using testing::Fault;
using testing::ProcessResult;
using testing::PtyProcess;
using testing::PtyProcessOptions;
using testing::stripAnsi;
using testing::VirtualScreen;

using namespace testing::nsid;
constexpr std::size_t kMiB = 1 << 20;
constexpr auto npos = std::string::npos;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What stays on a screen of `columns` once all of `output` is drawn.
std::string finalScreen(const std::string& output, int columns) {
  VirtualScreen screen(columns, 24);
  screen.feed(output);
  EXPECT_TRUE(screen.unknown().empty()) << ::testing::PrintToString(screen.unknown());
  return screen.text();
}

class ProgressE2e : public E2eTest {
 protected:
  // Starts oxel on a terminal the way a shell runs "oxel ARGS > PATH" (or
  // "2> PATH"): `redirect` is the shell's operator.
  std::unique_ptr<PtyProcess> startOnTerminal(const std::vector<std::string>& args, const std::string& redirect,
                                              const std::string& path, PtyProcessOptions options = {}) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "target=$1; shift; exec \"$@\" " + redirect + "\"$target\"",
                                     "sh",      path, OXEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const auto& [name, value] : testing::sandboxEnv(sandbox())) options.env.emplace(name, value);
    return std::make_unique<PtyProcess>(argv, options);
  }

  ProcessResult runOnTerminal(const std::vector<std::string>& args, const std::string& redirect,
                              const std::string& path, PtyProcessOptions options = {}) {
    return startOnTerminal(args, redirect, path, std::move(options))->wait();
  }

  std::string bigFile(const std::string& name, std::size_t size) { return writeFile(name, std::string(size, 'x')); }
};

TEST_F(ProgressE2e, ShowsTheLineOnATerminalAndLeavesNothingBehind) {
  const std::string big = bigFile("big.img", 64 * kMiB);
  struct Case {
    std::optional<std::string> noColor;
    bool colour;
  };
  for (const Case& c : {Case{.noColor = std::nullopt, .colour = true}, Case{.noColor = "", .colour = true},
                        Case{.noColor = "1", .colour = false}}) {
    SCOPED_TRACE(c.noColor.value_or("NO_COLOR unset"));
    const std::string ref = writeFile("ref.json", "");
    ProcessResult r = runOnTerminal({"upload", big}, ">", ref, {.env = {{"NO_COLOR", c.noColor}}});
    ASSERT_EQ(r.exitCode, 0) << stripAnsi(r.out);
    const std::string seen = stripAnsi(r.out);
    EXPECT_NE(seen.find("big.img  "), npos) << seen;
    EXPECT_NE(seen.find(" / 64.0 MiB  "), npos) << seen;
    EXPECT_EQ(r.out.find("\x1b[36m") != npos, c.colour);
    EXPECT_EQ(finalScreen(r.out, 80), "");
    EXPECT_NE(readFile(ref).find("\"size\": 67108864"), npos) << readFile(ref);
  }
}

TEST_F(ProgressE2e, StandardErrorAwayFromTheTerminalGetsNothing) {
  const std::string big = bigFile("big.img", 64 * kMiB);
  const std::string errFile = writeFile("err.txt", "");
  ProcessResult onTerminal = runOnTerminal({"upload", big}, "2>", errFile);
  ASSERT_EQ(onTerminal.exitCode, 0) << readFile(errFile);
  EXPECT_EQ(readFile(errFile), "");
  // Standard output is still the terminal: the record, and no progress.
  EXPECT_NE(onTerminal.out.find("\"size\": 67108864"), npos) << onTerminal.out;
  EXPECT_EQ(onTerminal.out.find("MiB"), npos) << onTerminal.out;

  ProcessResult piped = run({"upload", big});
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
}

// A batch shows one line for all its files, with the totals when they are
// known before it starts, and ends with one summary line, which is all that
// stays on the screen. Standard error away from the terminal gets none of it.
TEST_F(ProgressE2e, ABatchShowsHowFarAlongAndEndsWithASummary) {
  std::vector<std::string> files;
  std::string manifest;
  for (int i = 0; i < 6; ++i) {
    files.push_back(writeFile("f" + std::to_string(i), std::string(16 * 1024, static_cast<char>('a' + i))));
    manifest += "{\"file\": \"" + files.back() + "\"}\n";
  }
  const std::string manifestFile = writeFile("release.jsonl", manifest);
  std::vector<std::string> listed{"upload"};
  listed.insert(listed.end(), files.begin(), files.end());
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {.name = "files on the command line", .args = listed},
      {.name = "a manifest file", .args = {"upload", "--batch", manifestFile}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox().instance().delayAnswers(kUpload,
                                      std::vector<std::chrono::milliseconds>(6, std::chrono::milliseconds(300)));
    const std::string refs = writeFile("refs.jsonl", "");
    ProcessResult r = runOnTerminal(c.args, ">", refs, {.env = {}, .columns = 120});
    ASSERT_EQ(r.exitCode, 0) << stripAnsi(r.out);
    const std::string seen = stripAnsi(r.out);
    EXPECT_NE(seen.find("/6 files  "), npos) << seen;
    EXPECT_NE(seen.find(" / 96.0 KiB  "), npos) << seen;
    EXPECT_NE(seen.find("% "), npos) << seen;
    EXPECT_NE(seen.find(" left"), npos) << seen;
    const std::string screen = finalScreen(r.out, 120);
    EXPECT_TRUE(screen.starts_with("batch: 6 files, 96.0 KiB in 0:0")) << screen;
    EXPECT_TRUE(screen.ends_with(", 0 retries")) << screen;
    EXPECT_EQ(screen.find('\n'), npos) << screen;
    const std::string lines = readFile(refs);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 6) << lines;
  }

  // Standard error away from the terminal: nothing but what a batch always writes.
  const std::string errFile = writeFile("err.txt", "");
  ProcessResult away = runOnTerminal(listed, "2>", errFile);
  ASSERT_EQ(away.exitCode, 0) << readFile(errFile);
  EXPECT_EQ(readFile(errFile), "");
  ProcessResult piped = run(listed);
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
}

// Side by side, entries share one line for the whole batch, drawn once the
// batch has run a second; a warning still comes out on a clean line, and
// nothing else stays on the screen.
TEST_F(ProgressE2e, ABatchWithJobsShowsOneLineForTheWholeBatch) {
  std::string manifest;
  for (int i = 0; i < 12; ++i) {
    manifest += "{\"file\": \"" +
                writeFile("f" + std::to_string(i), std::string(16 * 1024, static_cast<char>('a' + i))) + "\"}\n";
  }
  sandbox().instance().delayAnswers(kUpload,
                                    std::vector<std::chrono::milliseconds>(12, std::chrono::milliseconds(500)));
  const nlohmann::json noRoot = {
      {"blob", {{"ref", {{"$link", "bafybeiblob"}}}, {"mimeType", "application/octet-stream"}, {"size", 16384}}}};
  sandbox().instance().answerOnce(kUpload, CannedAnswer::json(200, noRoot));
  const std::string refs = writeFile("refs.jsonl", "");
  ProcessResult r = runOnTerminal({"upload", "--batch", writeFile("release.jsonl", manifest), "--jobs", "4"}, ">", refs,
                                  {.env = {}, .columns = 250});
  ASSERT_EQ(r.exitCode, 0) << stripAnsi(r.out);
  const std::string seen = stripAnsi(r.out);
  EXPECT_NE(seen.find("batch  "), npos) << seen;
  EXPECT_NE(seen.find("/12 files  "), npos) << seen;
  EXPECT_NE(seen.find(" / 192.0 KiB"), npos) << seen;
  EXPECT_EQ(seen.find("entry "), npos) << seen;
  // The warning on a clean line of its own, then the summary.
  const std::string screen = finalScreen(r.out, 250);
  EXPECT_TRUE(screen.starts_with("oxel: warning: instance hasn't resolved an ipfsRoot")) << screen;
  EXPECT_NE(screen.find("\nbatch: 12 files, 192.0 KiB in "), npos) << screen;
  EXPECT_EQ(std::count(screen.begin(), screen.end(), '\n'), 1) << screen;
  const std::string lines = readFile(refs);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 12) << lines;
}

// Whatever comes after the upload starts on a clean line: the warning of a
// missing IPFS root, and the final error line.
TEST_F(ProgressE2e, GoneBeforeTheWarningOrTheErrorLine) {
  const std::string big = bigFile("big.img", 16 * kMiB);
  const nlohmann::json noRoot = {
      {"blob", {{"ref", {{"$link", "bafybeiblob"}}}, {"mimeType", "application/octet-stream"}, {"size", 16 * kMiB}}}};
  struct Case {
    const char* name;
    CannedAnswer answer;
    int exitCode;
    std::string screen;
  };
  const Case cases[] = {
      {.name = "warning",
       .answer = CannedAnswer::json(200, noRoot),
       .exitCode = 0,
       .screen =
           "oxel: warning: instance hasn't resolved an ipfsRoot for this upload yet (async indexing); using the blob "
           "cid — re-check with getFile before pinning this reference elsewhere"},
      {.name = "error",
       .answer = CannedAnswer::xrpcError(500, "InternalServerError", "disk full"),
       .exitCode = 1,
       .screen = "oxel: InternalServerError: disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox().instance().answerOnce(kUpload, c.answer);
    ProcessResult r = runOnTerminal({"upload", big}, ">", writeFile("ref.json", ""), {.env = {}, .columns = 250});
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_NE(stripAnsi(r.out).find(" / 16.0 MiB  "), npos) << stripAnsi(r.out);
    EXPECT_EQ(finalScreen(r.out, 250), c.screen);
  }
}

// Once the whole body is out the instance is still at work: the line says so
// rather than showing a rate that falls while nothing needs sending.
TEST_F(ProgressE2e, AfterTheLastByteTheLineWaitsForTheInstance) {
  // The instance holds its answer for a while once it has the whole body.
  sandbox().instance().onBodyBytes(kUpload, 16 * kMiB, [] { std::this_thread::sleep_for(std::chrono::seconds(2)); });
  std::unique_ptr<PtyProcess> oxel = startOnTerminal({"upload", bigFile("big.img", 16 * kMiB)}, ">",
                                                     writeFile("ref.json", ""), {.env = {}, .columns = 120});
  ASSERT_TRUE(oxel->terminal().waitFor("16.0 MiB / 16.0 MiB  100%  waiting for the instance"));
  ProcessResult r = oxel->wait();
  EXPECT_EQ(r.exitCode, 0) << stripAnsi(r.out);
  EXPECT_EQ(finalScreen(r.out, 120), "");
}

// Ctrl-C in the middle of the body: the line goes, the error line stays.
TEST_F(ProgressE2e, InterruptedUploadLeavesOnlyTheErrorLine) {
  sandbox().instance().faultOnce(kUpload, Fault::stall(16 * kMiB));
  std::unique_ptr<PtyProcess> oxel = startOnTerminal({"upload", bigFile("big.img", 64 * kMiB)}, ">",
                                                     writeFile("ref.json", ""), {.env = {}, .columns = 200});
  ASSERT_TRUE(oxel->terminal().waitFor(" / 64.0 MiB  "));
  oxel->terminal().send("\x03");
  ProcessResult r = oxel->wait();
  EXPECT_EQ(r.exitCode, 1);
  const std::string screen = finalScreen(r.out, 200);
  EXPECT_TRUE(screen.starts_with("oxel: ")) << screen;
  EXPECT_NE(screen.find("interrupted"), npos) << screen;
  EXPECT_EQ(screen.find('\n'), npos) << screen;
}

}  // namespace
}  // namespace oxel
