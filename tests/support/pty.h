#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/io.h"
#include "process.h"

namespace oxel::testing {

// Generous, so that a slow sanitizer build on a busy machine never fails a
// test that is merely waiting; a test that succeeds never waits this long.
inline constexpr std::chrono::milliseconds kPatience{30000};

// The text without terminal control sequences (CSI, OSC and two-byte
// escapes): what a reader sees, for assertions on words.
std::string stripAnsi(std::string_view text);

// Whether two sets of terminal attributes are the same in every field that
// tcsetattr sets: modes, control characters and speeds.
::testing::AssertionResult sameAttributes(const termios& expected, const termios& actual);

// A pseudo-terminal pair. The test keeps the master side, types on it and
// reads everything drawn on it; the slave side goes to the code under test,
// a thread of this process or a child process.
class Pty {
 public:
  explicit Pty(int columns = 80, int rows = 24);

  int slave() const { return slave_.get(); }
  // After the slave side was handed to a child: only the child holds it now,
  // so its exit ends the output.
  void closeSlave() { slave_ = UniqueFd(); }
  // Hangs the terminal up, as a closed terminal window does.
  void closeMaster() { master_ = UniqueFd(); }
  void resize(int columns, int rows);

  // The terminal's attributes as the pty was made, and as they are now
  // (asked on the master side, which reports the slave's).
  const termios& initialAttributes() const { return initial_; }
  termios attributes() const;
  // The typed input that a reader has not taken yet: in canonical mode, the
  // bytes of complete lines.
  std::size_t unreadInput() const;

  // Types `keys`. waitFor() looks only at what arrives after this.
  void send(std::string_view keys);

  // Reads until `done` holds for everything read so far.
  ::testing::AssertionResult waitUntil(const std::function<bool(const std::string& output)>& done,
                                       std::string_view what, std::chrono::milliseconds limit = kPatience);
  // Reads until `text` shows in the output since the last send(), with
  // control sequences stripped.
  ::testing::AssertionResult waitFor(std::string_view text, std::chrono::milliseconds limit = kPatience);
  // Reads until every slave descriptor is closed.
  ::testing::AssertionResult readToEnd(std::chrono::milliseconds limit = kPatience);

  // Everything read from the master side so far, control sequences kept.
  const std::string& output() const { return output_; }

  // Also drains `fd` (a child's standard error) whenever the terminal is read.
  void collect(UniqueFd fd) { extra_ = std::move(fd); }
  const std::string& collected() const { return collected_; }

 private:
  // One wait for output; false once the deadline passed or the terminal closed.
  bool readMore(std::chrono::steady_clock::time_point deadline);

  UniqueFd master_;
  UniqueFd slave_;
  std::string slaveName_;
  termios initial_{};
  UniqueFd extra_;
  std::string output_;
  std::string collected_;
  std::size_t sentAt_ = 0;
  bool ended_ = false;
};

struct PtyProcessOptions {
  // Changes to the clean environment of runProcess (TERM is not set unless given).
  std::map<std::string, std::optional<std::string>> env;
  // Standard error to a pipe of its own rather than the terminal.
  bool stderrToPipe = false;
  int columns = 80;
  int rows = 24;
};

// A child process in a session of its own with the pty as its controlling
// terminal and as its standard input and output.
class PtyProcess {
 public:
  explicit PtyProcess(const std::vector<std::string>& argv, const PtyProcessOptions& options = {});

  Pty& terminal() { return pty_; }
  pid_t pid() const { return child_.pid(); }

  // Waits for the child to end: exitCode and signal; out is everything drawn
  // on the terminal (raw), err the standard error pipe's content.
  ProcessResult wait(std::chrono::milliseconds limit = kPatience);

 private:
  Pty pty_;
  ChildProcess child_;  // after pty_: killed and reaped before the terminal goes
};

}  // namespace oxel::testing
