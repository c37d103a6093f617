/*
 * Gives tests a pseudo-terminal to type on and read from, and a child process attached to it.
 * Output is read only while a test waits: waitUntil, waitFor and readToEnd loop over readMore,
 * which appends to output_ and, for an extra descriptor, to collected_. send marks where output_
 * stood, and waitFor searches from that mark. PtyProcess starts its child on the slave side, then
 * closes the test's own copy so that the child's exit can end the output.
 */
#include "pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace oxel::testing {
namespace {

winsize sizeOf(int columns, int rows) {
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  return size;
}

// Skips one escape sequence starting at `at` (an ESC); returns where the text
// goes on.
std::size_t skipEscape(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  if (i >= text.size()) return i;
  if (text[i] == '[') {
    // Steps over '[' first, because it lies in the range of final bytes itself. For ESC[31mX
    // starting at 0 the loop stops at 'm' (index 4) and the result is 5, the X.
    ++i;
    while (i < text.size() && (text[i] < 0x40 || text[i] > 0x7E)) ++i;
    return i + 1;
  }
  if (text[i] == ']') {  // OSC: up to BEL or ESC backslash
    while (i < text.size() && text[i] != '\a' && !(text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\')) {
      ++i;
    }
    // An unterminated sequence gives an index past the end of the text, so callers must compare
    // with < and not with !=.
    return i < text.size() && text[i] == '\a' ? i + 1 : i + 2;
  }
  return i + 1;
}

// Fields not named here keep their defaults, among them the clean environment and the 60-second
// timeout that finish() uses.
ProcessOptions onTerminal(const PtyProcessOptions& options, int slave) {
  return {.env = options.env,
          .stderrTo = options.stderrToPipe ? ErrorOutput::Pipe : ErrorOutput::Terminal,
          .terminal = slave};
}

}  // namespace

std::string stripAnsi(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      i = skipEscape(text, i);
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

::testing::AssertionResult sameAttributes(const termios& expected, const termios& actual) {
  // Compared field by field, so that bytes of the struct outside these fields cannot make equal
  // settings differ.
  const bool same = expected.c_iflag == actual.c_iflag && expected.c_oflag == actual.c_oflag &&
                    expected.c_cflag == actual.c_cflag && expected.c_lflag == actual.c_lflag &&
                    std::equal(std::begin(expected.c_cc), std::end(expected.c_cc), std::begin(actual.c_cc)) &&
                    cfgetispeed(&expected) == cfgetispeed(&actual) && cfgetospeed(&expected) == cfgetospeed(&actual);
  if (same) return ::testing::AssertionSuccess();
  // Only the four mode words are printed; when all four pairs look equal, the difference is in the
  // control characters or the speeds.
  return ::testing::AssertionFailure() << std::hex << "terminal attributes differ: iflag " << expected.c_iflag << "/"
                                       << actual.c_iflag << ", oflag " << expected.c_oflag << "/" << actual.c_oflag
                                       << ", cflag " << expected.c_cflag << "/" << actual.c_cflag << ", lflag "
                                       << expected.c_lflag << "/" << actual.c_lflag;
}

Pty::Pty(int columns, int rows) : master_(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
  char name[128];
  // The slave side can be opened only after grantpt and unlockpt. O_NOCTTY on both opens keeps the
  // terminal from becoming the test process's own controlling terminal.
  if (!master_.valid() || grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0 ||
      ptsname_r(master_.get(), name, sizeof name) != 0) {
    throw std::runtime_error("opening a pseudo-terminal failed");
  }
  slaveName_ = name;
  slave_ = UniqueFd(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave_.valid() || tcgetattr(slave_.get(), &initial_) != 0) {
    throw std::runtime_error("opening the pseudo-terminal's slave side failed");
  }
  resize(columns, rows);
}

termios Pty::attributes() const {
  termios now{};
  if (tcgetattr(master_.get(), &now) != 0) throw std::runtime_error("reading the terminal attributes failed");
  return now;
}

std::size_t Pty::unreadInput() const {
  // A descriptor of our own: the slave side may have gone to a child already.
  UniqueFd slave(open(slaveName_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  int unread = 0;
  // Zero also stands for a terminal that could not be asked.
  if (!slave.valid() || ioctl(slave.get(), FIONREAD, &unread) != 0) return 0;
  return static_cast<std::size_t>(unread);
}

void Pty::resize(int columns, int rows) {
  winsize size = sizeOf(columns, rows);
  if (ioctl(master_.get(), TIOCSWINSZ, &size) != 0) throw std::runtime_error("TIOCSWINSZ failed");
}

void Pty::send(std::string_view keys) {
  // Marked before the write, so that the echo of the keys counts as new output. Bytes drawn
  // earlier but not yet read from the master land after the mark too.
  sentAt_ = output_.size();
  while (!keys.empty()) {
    const ssize_t n = write(master_.get(), keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("writing to the pty failed");
    // A write may take only part of the keys; the rest goes in the next round.
    keys.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool Pty::readMore(std::chrono::steady_clock::time_point deadline) {
  // Rounded down to whole milliseconds, so with 0.9 ms left the deadline counts as passed.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // poll ignores negative descriptors, so a terminal that has ended drops out while standard error
  // is still drained.
  const int masterFd = ended_ ? -1 : master_.get();
  if (left.count() <= 0 || (masterFd < 0 && !extra_.valid())) return false;
  pollfd watched[2] = {{masterFd, POLLIN, 0}, {extra_.get(), POLLIN, 0}};
  // A signal or a timeout is no failure here: the caller comes round again, and the next call
  // checks the deadline.
  if (poll(watched, 2, static_cast<int>(left.count())) < 0) return errno == EINTR;
  char bytes[4096];
  // Tests for any event and not just POLLIN, because a hangup may be reported alone and only a
  // read then shows the end.
  if (watched[1].revents != 0) {
    const ssize_t n = read(extra_.get(), bytes, sizeof bytes);
    if (n > 0) collected_.append(bytes, static_cast<std::size_t>(n));
    if (n == 0) extra_ = UniqueFd();
  }
  if (watched[0].revents != 0) {
    const ssize_t n = read(masterFd, bytes, sizeof bytes);
    if (n > 0) output_.append(bytes, static_cast<std::size_t>(n));
    // EIO is how Linux reports that the last slave descriptor was closed.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) ended_ = true;
  }
  return true;
}

::testing::AssertionResult Pty::waitUntil(const std::function<bool(const std::string&)>& done, std::string_view what,
                                          std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the first read, so output that an earlier wait read can satisfy
  // it at once.
  while (!done(output_)) {
    if (!readMore(deadline)) {
      if (done(output_)) break;
      return ::testing::AssertionFailure() << "waited in vain for " << what << "; the output since the last keys was:\n"
                                           << stripAnsi(std::string_view(output_).substr(sentAt_));
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Pty::waitFor(std::string_view text, std::chrono::milliseconds limit) {
  const std::string wanted(text);
  return waitUntil(
      [&](const std::string& output) {
        // Strips the whole stretch again on each try, since a word or an escape sequence may be
        // split between two reads: "he" and then "lp" still match "help".
        return stripAnsi(std::string_view(output).substr(sentAt_)).find(wanted) != std::string::npos;
      },
      "\"" + wanted + "\"", limit);
}

::testing::AssertionResult Pty::readToEnd(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Standard error may still hold bytes after the terminal closed.
  while ((!ended_ || extra_.valid()) && readMore(deadline)) {
  }
  // Only the terminal decides success; a standard error pipe still open at the deadline does not
  // fail the wait.
  if (ended_) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the terminal was still open after " << limit.count() << " ms";
}

PtyProcess::PtyProcess(const std::vector<std::string>& argv, const PtyProcessOptions& options)
    : pty_(options.columns, options.rows), child_(argv, onTerminal(options, pty_.slave())) {
  // Must follow the child's start, which needs the descriptor. Left open, it would keep readToEnd
  // from seeing the end.
  pty_.closeSlave();
  if (options.stderrToPipe) pty_.collect(child_.takeErrorPipe());
}

ProcessResult PtyProcess::wait(std::chrono::milliseconds limit) {
  // The terminal is drained before finish(), because a child blocked on a full terminal would
  // never exit. One that outlasts the limit is killed, and finish() then reaps it.
  if (!pty_.readToEnd(limit)) child_.signal(SIGKILL);
  ProcessResult result = child_.finish();
  // The child's output went to the terminal, so the text comes from the pty's buffers; err stays
  // empty unless stderrToPipe was set.
  result.out = pty_.output();
  result.err = pty_.collected();
  return result;
}

}  // namespace oxel::testing
