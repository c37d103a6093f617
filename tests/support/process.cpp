/*
 * Runs programs as child processes, feeds their standard input and gathers their output through
 * pipes. The ChildProcess constructor prepares arguments, environment and pipes before fork, so
 * that execInChild is left with little more than system calls. From then on pump() moves the data
 * between the pipes and the buffers: write(), readLine() and collect() loop over it, so output
 * keeps draining while input is sent. collect() reaps the child, and the destructor kills and
 * reaps one that was never collected.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#ifndef OXEL_BINARY
#define OXEL_BINARY "oxel"
#endif

extern char** environ;

namespace oxel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// After a kill, how long the pipes may stay open (held by the child's own
// children) before the test stops reading them.
constexpr std::chrono::seconds kDrainAfterKill{5};

std::map<std::string, std::string> startingEnvironment(bool full) {
  std::map<std::string, std::string> env;
  if (full) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      std::size_t equals = text.find('=');
      // Splits at the first '=', so a value may hold more of them: "A=b=c" gives A the value
      // "b=c".
      if (equals != std::string_view::npos) env[std::string(text.substr(0, equals))] = text.substr(equals + 1);
    }
    return env;
  }
  for (const char* keep : {"PATH", "HOME", "LANG", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
    if (const char* value = std::getenv(keep)) env[keep] = value;
  }
  return env;
}

// "NAME=value" strings for the child.
std::vector<std::string> buildEnvironment(const ProcessOptions& options) {
  // The caller's changes come after the inherited values and therefore win over them.
  std::map<std::string, std::string> env = startingEnvironment(options.fullEnvironment);
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// execve's argument form; points into `strings`, which must outlive it.
std::vector<char*> nullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe newPipe() {
  int fds[2];
  // Close-on-exec drops the child's spare copies of both ends. If it kept the write end of its own
  // standard input, it would never see that input end.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The descriptors the child gets as 0, 1 and 2 (-1: keep the test's), and
// the terminal to make its controlling one (-1: none).
struct ChildStreams {
  int input = -1;
  int output = -1;
  int error = -1;
  int terminal = -1;
};

// The child's side, between fork and exec, so only async-signal-safe calls:
// its streams, the signal state a shell gives a program (nothing blocked,
// SIGPIPE at its default, whatever the test runner does with them), the
// working directory when one is named, the limit of open descriptors when
// one is given, then the program. Exits with 126 or 127 when it cannot get
// there.
[[noreturn]] void execInChild(char* const argv[], char* const envp[], const ChildStreams& streams, const char* workDir,
                              unsigned openFileLimit, std::uint64_t fileSizeLimit) {
  if (streams.terminal >= 0) {
    // Only a session leader can acquire a controlling terminal, so setsid has to come before
    // TIOCSCTTY.
    setsid();
    ioctl(streams.terminal, TIOCSCTTY, 0);
  }
  const int targets[] = {streams.input, streams.output, streams.error};
  for (int fd = 0; fd < 3; ++fd) {
    // The copy that dup2 makes does not inherit close-on-exec, so it survives the exec while the
    // original is closed.
    if (targets[fd] >= 0) dup2(targets[fd], fd);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // An ignored signal stays ignored across exec, and the constructor makes this process ignore
  // SIGPIPE, so later children would inherit that.
  signal(SIGPIPE, SIG_DFL);
  if (*workDir != '\0' && chdir(workDir) != 0) _exit(126);
  if (openFileLimit > 0) {
    const rlimit limit{openFileLimit, openFileLimit};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
  }
  if (fileSizeLimit > 0) {
    const rlimit limit{fileSizeLimit, fileSizeLimit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  }
  execve(argv[0], argv, envp);
  // Reached only when execve fails. _exit leaves the exit handlers and stdio buffers copied from
  // the test process alone.
  _exit(127);
}

// Appends what `fd` has now; closes it once it has ended.
void readInto(UniqueFd& fd, std::string& into) {
  char buffer[65536];
  ssize_t n = read(fd.get(), buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    // An invalid descriptor is how readLine() and collect() learn that this stream is over.
    fd = UniqueFd();
  }
}

// Never negative, because poll takes a negative timeout as "wait for ever". Fractions are cut off:
// with 0.7 ms left this returns 0, which the callers treat as expired.
std::chrono::milliseconds until(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options)
    : unsentInput_(options.stdinData), timeout_(options.timeout) {
  // Built before the fork: allocating in the child could hang on a heap lock that another thread
  // held at that moment.
  std::vector<std::string> envStrings = buildEnvironment(options);
  std::vector<std::string> argStrings = argv;
  std::vector<char*> envp = nullTerminated(envStrings);
  std::vector<char*> args = nullTerminated(argStrings);

  const bool onTerminal = options.terminal >= 0;
  ChildStreams streams{.input = options.terminal, .output = options.terminal, .terminal = options.terminal};
  UniqueFd devNull;
  Pipe input, output, error;
  if (!onTerminal && options.closeStdin) {
    input = newPipe();
    streams.input = input.read.get();
  } else if (!onTerminal) {
    devNull = UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    streams.input = devNull.get();
  }
  if (!onTerminal) {
    output = newPipe();
    streams.output = output.write.get();
    // With no reader left, the child's first write to standard output raises SIGPIPE. out_ is then
    // invalid from the start, so collect() does not wait for it.
    if (options.stdoutReaderGone) output.read = UniqueFd();
  }
  if (options.stderrTo == ErrorOutput::Pipe) {
    error = newPipe();
    streams.error = error.write.get();
  } else if (options.stderrTo == ErrorOutput::Terminal) {
    streams.error = options.terminal;
  }

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0)
    execInChild(args.data(), envp.data(), streams, options.workDir.c_str(), options.openFileLimit,
                options.fileSizeLimit);
  // Keeps only the test's ends. The child's ends close with the local pipes when the constructor
  // returns; if they stayed open here, the outputs would never reach their end.
  in_ = std::move(input.write);
  out_ = std::move(output.read);
  err_ = std::move(error.read);
  // POLLOUT promises only some room. A blocking write of more than that could stall while the
  // child waits for its own output to be read.
  if (in_.valid()) fcntl(in_.get(), F_SETFL, O_NONBLOCK);
  // A child that ends before it has read its input must not end the test
  // with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
  in_ = UniqueFd();
  out_ = UniqueFd();
  err_ = UniqueFd();
  // collect() sets pid_ to -1 once the child is reaped, so a number that the system has since
  // given to another process is not killed.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void ChildProcess::signal(int number) const {
  if (pid_ > 0) kill(pid_, number);
}

// Queues the text behind any stdinData not sent yet and returns once the pipe has taken it all,
// which does not mean that the child has read it. If the child closes its input, pump() empties
// the queue and so ends the loop.
void ChildProcess::write(std::string_view text) {
  unsentInput_.append(text);
  while (in_.valid() && !unsentInput_.empty()) pump(timeout_);
}

bool ChildProcess::pump(std::chrono::milliseconds timeout) {
  const bool sending = in_.valid() && !unsentInput_.empty();
  // poll skips negative descriptors. Room for writing is asked for only when something is queued,
  // since an idle pipe is nearly always writable and would make every wait return at once.
  pollfd fds[3] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}, {sending ? in_.get() : -1, POLLOUT, 0}};
  int ready = poll(fds, 3, static_cast<int>(timeout.count()));
  // An interrupted wait counts as progress, so callers simply go round again; a timeout gives
  // false.
  if (ready <= 0) return ready < 0 && errno == EINTR;
  // Tests for any event, not just POLLIN: a closed pipe may report only POLLHUP, and readInto must
  // run to notice the end.
  if (fds[0].revents != 0) readInto(out_, outText_);
  if (fds[1].revents != 0) readInto(err_, errText_);
  if (fds[2].revents != 0) {
    ssize_t n = ::write(in_.get(), unsentInput_.data(), unsentInput_.size());
    if (n > 0) {
      unsentInput_.erase(0, static_cast<std::size_t>(n));
    } else if (errno != EINTR && errno != EAGAIN) {  // the child stopped reading for good
      unsentInput_.clear();
      closeInput();
    }
  }
  return true;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // Looks in the buffer before the deadline and the pipe's state, so lines already collected are
    // returned even after the output has ended. From "a\nb" it returns "a"; the unfinished "b"
    // stays for a later call or for finish().
    if (std::size_t end = outText_.find('\n'); end != std::string::npos) {
      std::string line = outText_.substr(0, end);
      outText_.erase(0, end + 1);
      return line;
    }
    std::chrono::milliseconds left = until(deadline);
    if (!out_.valid() || left.count() == 0) return std::nullopt;
    pump(left);
  }
}

std::size_t ChildProcess::unreadInput() const {
  int unread = 0;
  // Counts what sits in the pipe, not what is still queued in unsentInput_; a closed input gives
  // 0.
  if (!in_.valid() || ioctl(in_.get(), FIONREAD, &unread) != 0) return 0;
  return static_cast<std::size_t>(unread);
}

ProcessResult ChildProcess::finish() {
  return collect(true);
}

ProcessResult ChildProcess::waitForExit() {
  return collect(false);
}

ProcessResult ChildProcess::collect(bool closingInput) {
  auto deadline = Clock::now() + timeout_;
  bool killed = false;
  // waitForExit() leaves in_ out of the condition, because nothing here would close it and the
  // loop would not end.
  while (out_.valid() || err_.valid() || (closingInput && in_.valid())) {
    if (closingInput && unsentInput_.empty()) closeInput();
    std::chrono::milliseconds left = until(deadline);
    // The deadline can pass twice. The first time the child is killed and the drain period begins;
    // the second time reading stops. With the default timeout that is a kill after 60 s and an end
    // after about 65 s.
    if (left.count() == 0 && killed) break;
    if (left.count() == 0) {
      kill(pid_, SIGKILL);
      killed = true;
      deadline = Clock::now() + kDrainAfterKill;
    }
    pump(left);
  }
  in_ = UniqueFd();
  out_ = UniqueFd();
  err_ = UniqueFd();
  ProcessResult result;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // Only one of the two applies; the other field keeps its default, so a killed child has exitCode
  // -1.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = std::move(outText_);
  result.err = std::move(errText_);
  return result;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  return ChildProcess(argv, options).finish();
}

std::vector<std::string> oxelCommand(const std::vector<std::string>& args) {
  std::vector<std::string> argv{OXEL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

ProcessResult runOxel(const std::vector<std::string>& args, const ProcessOptions& options) {
  return runProcess(oxelCommand(args), options);
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, hence a modifiable string that afterwards holds the real
  // path.
  std::string pattern = (std::filesystem::temp_directory_path() / "oxel-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::string path = file(name);
  // The name may contain directories, as in "a/b.txt"; missing ones are made first.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the content has been flushed
  // before the path is returned.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

}  // namespace oxel::testing
