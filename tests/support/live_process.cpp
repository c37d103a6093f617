/*
 * Starts a child with its three standard streams on pipes and lets the caller talk to it while it
 * runs. pump() gathers both output streams; readLine() calls it until a newline arrives, and
 * waitForExit() until both streams have ended. Standard error is thus drained even while a caller
 * waits for standard output, so the child does not block on a full pipe. A descriptor of -1 is
 * closed, and a pid of -1 is already reaped.
 */
#include "live_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace oxel::testing {
namespace {

// Appends what `fd` has now; false once it has ended.
bool readSome(int fd, std::string& into) {
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) into.append(buf, static_cast<std::size_t>(n));
  return n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
}

// The -1 makes a second call do nothing, and poll() ignores negative descriptors.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

LiveProcess::LiveProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int in[2], out[2], err[2];
  // Without O_CLOEXEC the child would keep the write end of its own input and never see it end.
  // The copies that dup2 makes do not inherit the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> envStrings = buildEnvironment(options);
  std::vector<std::string> argStrings = argv;
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argStrings) args.push_back(s.data());
  args.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execInChild(args.data(), envp.data(), options.workDir.c_str());
  }
  // While the parent held these write ends, reading the child's output would never reach its end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // A child that dies early must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
}

std::size_t LiveProcess::unreadInput() const {
  int unread = 0;
  if (in_ < 0 || ioctl(in_, FIONREAD, &unread) != 0) return 0;
  return static_cast<std::size_t>(unread);
}

LiveProcess::~LiveProcess() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void LiveProcess::write(std::string_view text) {
  while (!text.empty() && in_ >= 0) {
    ssize_t n = ::write(in_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // The rest of the text is dropped without an error, as when the child has closed its input.
    if (n <= 0) break;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void LiveProcess::closeInput() { closeFd(in_); }

// Waits up to `timeout` for either stream and takes what arrived; false when
// nothing did.
bool LiveProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return false;
  // A hang-up also sets revents; reads then return what is still buffered before they report the
  // end.
  if (fds[0].revents != 0 && !readSome(out_, pendingOut_)) closeFd(out_);
  if (fds[1].revents != 0 && !readSome(err_, errText_)) closeFd(err_);
  return true;
}

std::optional<std::string> LiveProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Buffered lines come before the checks below, so they are returned even after the stream has
    // ended. An unfinished line stays for the next call.
    if (std::size_t end = pendingOut_.find('\n'); end != std::string::npos) {
      std::string line = pendingOut_.substr(0, end);
      pendingOut_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return std::nullopt;
    pump(left);
  }
}

ProcessResult LiveProcess::finish() {
  closeInput();
  return waitForExit();
}

ProcessResult LiveProcess::waitForExit() {
  while (out_ >= 0 || err_ >= 0) {
    // The limit is a minute of silence, not of total running time.
    if (!pump(std::chrono::milliseconds(60000))) kill(pid_, SIGKILL);  // hung: end it, keep what it wrote
  }
  ProcessResult result;
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = std::move(pendingOut_);
  result.err = std::move(errText_);
  return result;
}

}  // namespace oxel::testing
