#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace oxel::testing {

// A program left running in the background while a test talks to it, with
// its standard output readable line by line. A process still running when
// the object goes is killed and reaped.
class SpawnedProcess {
 public:
  static Result<SpawnedProcess> start(const std::vector<std::string>& argv);
  SpawnedProcess(SpawnedProcess&& other) noexcept;
  SpawnedProcess& operator=(SpawnedProcess&&) = delete;
  SpawnedProcess(const SpawnedProcess&) = delete;
  ~SpawnedProcess();

  // The next line of standard output without its newline; nullopt at end of
  // output or when none is complete within `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  void signal(int number) const;
  // Waits for the process to end: its exit status, or 128 + the signal that ended it.
  int wait();

 private:
  SpawnedProcess(pid_t pid, int out) : pid_(pid), out_(out) {}

  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

}  // namespace oxel::testing
