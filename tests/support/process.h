#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace oxel::testing {

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables set (or, with std::nullopt, removed) on top of a clean
  // environment that keeps only PATH, HOME, LANG and the sanitizer settings.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdinData;
  bool closeStdin = true;  // false: standard input is /dev/null
  // Standard output is a pipe whose reader has already gone, as when the
  // program feeds a pipeline that ended early; result.out stays empty.
  bool stdoutReaderGone = false;
  std::string workDir;
  std::chrono::milliseconds timeout{60000};
};

// The child environment for `options`: "NAME=value" strings.
std::vector<std::string> buildEnvironment(const ProcessOptions& options);

// The end of a forked child's set-up: the signal state a shell gives a
// program (nothing blocked, SIGPIPE at its default, whatever the test runner
// does with them), the working directory when one is named, then the
// program. Exits with 126 or 127 when it cannot get there. Only
// async-signal-safe calls, so it may run between fork and exec.
[[noreturn]] void execInChild(char* const argv[], char* const envp[], const char* workDir = nullptr);

// Runs a program to completion, capturing standard output and error apart.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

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
