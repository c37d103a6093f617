/*
 * Forks a child whose standard output runs into a pipe and returns an object that owns the process
 * id and the read end. readLine collects bytes in pending_ and cuts them at newlines, so text read
 * beyond one line waits for the next call. wait reaps the child and sets pid_ to -1, after which
 * signal does nothing and the destructor only closes the pipe.
 */
#include "spawned_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/io.h"
#include "process.h"

namespace oxel::testing {

Result<SpawnedProcess> SpawnedProcess::start(const std::vector<std::string>& argv) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (std::string& arg : copy) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The copy made by dup2 lacks close-on-exec, so descriptor 1 survives the exec while both
    // O_CLOEXEC originals close.
    dup2(pipeFds[1], 1);
    execInChild(args.data(), environ);
  }
  // The parent has to drop its own write end, or read would never report end of output once the
  // child is gone.
  close(pipeFds[1]);
  if (pid < 0) {
    close(pipeFds[0]);
    return fail("fork: " + errnoText(errno));
  }
  return SpawnedProcess(pid, pipeFds[0]);
}

SpawnedProcess::SpawnedProcess(SpawnedProcess&& other) noexcept
    : pid_(other.pid_), out_(other.out_), pending_(std::move(other.pending_)) {
  // With -1 in both fields the moved-from destructor neither kills the child nor closes the pipe.
  other.pid_ = -1;
  other.out_ = -1;
}

SpawnedProcess::~SpawnedProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    wait();
  }
  if (out_ >= 0) close(out_);
}

std::optional<std::string> SpawnedProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (std::size_t newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd watch{out_, POLLIN, 0};
    if (left.count() <= 0 || poll(&watch, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[4096];
    ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

void SpawnedProcess::signal(int number) const {
  if (pid_ > 0) kill(pid_, number);
}

int SpawnedProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

}  // namespace oxel::testing
