#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"

namespace oxel::testing {

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Where a child's standard error goes.
enum class ErrorOutput {
  Pipe,      // collected into ProcessResult::err
  Terminal,  // the pseudo-terminal of ProcessOptions::terminal
  Shared,    // the test's own standard error, for a helper whose complaints the runner should show
};

struct ProcessOptions {
  // Variables set (or, with std::nullopt, removed) on top of a clean
  // environment that keeps only PATH, HOME, LANG, TZ and the sanitizer
  // settings; or on top of the test's whole environment with fullEnvironment.
  std::map<std::string, std::optional<std::string>> env{};
  bool fullEnvironment = false;
  std::string stdinData{};
  bool closeStdin = true;  // false: standard input is /dev/null
  // Standard output is a pipe whose reader has already gone, as when the
  // program feeds a pipeline that ended early; result.out stays empty.
  bool stdoutReaderGone = false;
  ErrorOutput stderrTo = ErrorOutput::Pipe;
  // The slave side of a pseudo-terminal, or -1. The child runs in a session
  // of its own with it as its controlling terminal, standard input and output.
  int terminal = -1;
  std::string workDir{};
  // Above zero: the child's limit of open descriptors (RLIMIT_NOFILE, soft
  // and hard alike, as `ulimit -n` sets it).
  unsigned openFileLimit = 0;
  // Above zero: the largest file the child may write (RLIMIT_FSIZE, as
  // `ulimit -f` sets it), as a full disk would stop it.
  std::uint64_t fileSizeLimit = 0;
  // How long finish() waits for the end before it kills the child.
  std::chrono::milliseconds timeout{60000};
};

// A program started by the test, with pipes to its standard streams. The test
// may talk to it while it runs (write, readLine) or just collect everything
// (finish). A child still running when the object goes is killed and reaped.
// Throws std::runtime_error when the pipes or the process cannot be made.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const;

  void write(std::string_view text);
  void closeInput() { in_ = UniqueFd(); }
  // The next complete line of standard output without its newline; nullopt
  // when the output ends or no line completes within `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Hands the standard error pipe over, for a caller that reads it together
  // with something else (a terminal); finish() then leaves err empty.
  UniqueFd takeErrorPipe() { return std::move(err_); }

  // Sends what is left of stdinData, closes standard input, collects both
  // outputs to their end and waits for the exit. A child that is not done
  // within the timeout is killed; what it wrote is kept.
  ProcessResult finish();
  // The same with standard input left open, for a child that must end on
  // its own while it still waits for input.
  ProcessResult waitForExit();
  // The bytes written to standard input that the child has not read yet.
  std::size_t unreadInput() const;

 private:
  ProcessResult collect(bool closingInput);
  // Waits up to `timeout` for any stream and moves what it can; false when
  // nothing happened.
  bool pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  UniqueFd in_;
  UniqueFd out_;
  UniqueFd err_;
  std::string unsentInput_;
  std::string outText_;
  std::string errText_;
  std::chrono::milliseconds timeout_;
};

// Runs a program to completion, capturing standard output and error apart.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The argument vector that runs the built oxel binary with `args`.
std::vector<std::string> oxelCommand(const std::vector<std::string>& args);

// Runs the built oxel binary with the given arguments.
ProcessResult runOxel(const std::vector<std::string>& args, const ProcessOptions& options = {});

// A fresh empty directory under the system's temporary directory, removed
// with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to `name` below the directory and returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace oxel::testing
