#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "process.h"

namespace oxel::testing {

// A child process that a test talks to while it runs: the test feeds its
// standard input piece by piece and reads its standard output line by line,
// so it can wait for one answer before it sends the next input. Standard
// error is collected on the side. A child still running when the object goes
// is killed and reaped.
class LiveProcess {
 public:
  // Starts the program with the environment that runProcess would give it.
  explicit LiveProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~LiveProcess();
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;

  pid_t pid() const { return pid_; }
  void write(std::string_view text);
  // The bytes written to standard input that the child has not read yet.
  std::size_t unreadInput() const;
  void closeInput();
  // The next complete line of standard output without its newline; nullopt
  // when the output ends or no line completes within `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Closes standard input, waits for the end and returns what is left of
  // standard output, all of standard error and the exit status.
  ProcessResult finish();
  // The same with standard input left open, for a child that must end on
  // its own while its input is still waiting.
  ProcessResult waitForExit();

 private:
  bool pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string pendingOut_;
  std::string errText_;
};

}  // namespace oxel::testing
