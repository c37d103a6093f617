// Signals while the binary waits for input rather than for the network: a
// FIFO without a writer, a silent pipe, a terminal, the set-up form. Each
// must end the command as promptly as a signal during a request does; and
// whatever ends the process leaves the terminal as it found it.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "e2e.h"
#include "find_program.h"
#include "nsids.h"
#include "process.h"
#include "pty.h"
#include "raw_server.h"

namespace oxel::testing {
namespace {

using Clock = std::chrono::steady_clock;

using namespace testing::nsid;
// Far below the patience of the process helpers (which kill a child that
// hangs): a command that has to be killed fails the test.
constexpr auto kPrompt = std::chrono::seconds(15);
constexpr std::string_view kHandleQuestion = "enter your atproto handle:";

// Polls `done` until it holds or the patience runs out.
::testing::AssertionResult eventually(const std::function<bool()>& done, std::string_view what) {
  const auto giveUp = Clock::now() + kPatience;
  while (!done()) {
    if (Clock::now() > giveUp) return ::testing::AssertionFailure() << "waited in vain for " << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ::testing::AssertionSuccess();
}

// Whether process `pid` holds `path` open.
bool holdsOpen(pid_t pid, const std::string& path) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry.path(), unreadable) == path) return true;
  }
  return false;
}

std::size_t unreadInFifo(int writer) {
  int unread = 0;
  return ioctl(writer, FIONREAD, &unread) == 0 ? static_cast<std::size_t>(unread) : 0;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether every thread of process `pid` sleeps, as in a wait.
bool allAsleep(pid_t pid) {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
    const std::string stat = fileText((task.path() / "stat").string());
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos || stat.compare(end, 3, ") S") != 0) return false;
  }
  return !error;
}

const char* signalName(int signal) {
  return sigabbrev_np(signal);
}

class SignalsE2e : public E2eTest {
 protected:
  std::string makeFifo(const std::string& name) {
    const std::string path = writeFile(name, "");
    std::filesystem::remove(path);
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    return path;
  }

  std::string reference() { return writeFile("ref.json", R"({"cid":{"$link":"bafkreiaaa"}})"); }

  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args,
                                      std::map<std::string, std::optional<std::string>> env = {}) {
    std::map<std::string, std::optional<std::string>> all = sandboxEnv(sandbox());
    for (auto& [name, value] : env) all[name] = value;
    std::vector<std::string> argv = oxelCommand(args);
    return std::make_unique<ChildProcess>(argv, withEnv(all));
  }
};

// Each case brings the command to a wait for input it cannot end itself;
// then the signal must end it at once with the cancelled error, leaving
// what was already written.
TEST_F(SignalsE2e, SignalEndsAWaitForInput) {
  const std::string fifo = makeFifo("input.fifo");
  const std::string first = writeFile("first.txt", "first\n");
  UniqueFd writer;  // the FIFO's writer, for the cases that connect one
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    // Returns once the command is sure to be waiting for input.
    std::function<::testing::AssertionResult(ChildProcess&)> bringToWait;
    std::string err;
    std::size_t records;  // lines on standard output before the signal
  };
  auto fifoOpened = [&](ChildProcess& oxel) {
    return eventually([&] { return holdsOpen(oxel.pid(), fifo); }, "the FIFO opened");
  };
  auto halfValueTaken = [](std::string_view half) {
    return [half](ChildProcess& oxel) {
      oxel.write(half);
      return eventually([&] { return oxel.unreadInput() == 0; }, "the input taken");
    };
  };
  const Case cases[] = {
      {.name = "pin FILE, a FIFO without a writer",
       .args = {"pin", fifo},
       .env = {},
       .bringToWait = fifoOpened,
       .err = "oxel: pin: reading dev.oxel.file reference: interrupted\n",
       .records = 0},
      {.name = "OXEL_APP_PASSWORD_FILE, a FIFO without a writer",
       .args = {"pin", reference()},
       .env = {{"OXEL_APP_PASSWORD", std::nullopt}, {"OXEL_APP_PASSWORD_FILE", fifo}},
       .bringToWait = fifoOpened,
       .err = fmt::format("oxel: OXEL_APP_PASSWORD_FILE \"{}\": interrupted\n", fifo),
       .records = 0},
      {.name = "pin - from a pipe that has sent half a reference",
       .args = {"pin", "-"},
       .env = {},
       .bringToWait = halfValueTaken(R"({"cid":)"),
       .err = "oxel: pin: reading dev.oxel.file reference: interrupted\n",
       .records = 0},
      // Opening waits for no writer: the login happens first, as it would
      // with a regular file.
      {.name = "--batch FILE, a FIFO whose writer comes after the login",
       .args = {"upload", "--batch", fifo},
       .env = {},
       .bringToWait =
           [&](ChildProcess&) {
             ::testing::AssertionResult loggedIn =
                 eventually([&] { return sandbox().pds().calls(kLogin) > 0; }, "the login");
             if (!loggedIn) return loggedIn;
             writer = UniqueFd(open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
             if (write(writer.get(), "{\"file\":", 8) != 8) return ::testing::AssertionFailure() << "FIFO write failed";
             return eventually([&] { return unreadInFifo(writer.get()) == 0; }, "the entry taken");
           },
       .err = "oxel: upload: reading batch entry 1 (line 1): interrupted\n",
       .records = 0},
      {.name = "--batch - from a pipe, after a first record",
       .args = {"upload", "--batch", "-"},
       .env = {},
       .bringToWait =
           [&](ChildProcess& oxel) {
             oxel.write(fmt::format("{{\"file\":\"{}\"}}\n", first));
             if (!oxel.readLine(kPatience)) return ::testing::AssertionFailure() << "no first record";
             return halfValueTaken(R"({"file":)")(oxel);
           },
       .err = "oxel: upload: reading batch entry 2 (line 2): interrupted\n",
       .records = 1},
  };
  for (int signal : {SIGINT, SIGTERM}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, SIG{}", c.name, signalName(signal)));
      sandbox().pds().clearRecords();
      std::unique_ptr<ChildProcess> oxel = start(c.args, c.env);
      ASSERT_TRUE(c.bringToWait(*oxel));
      const auto sent = Clock::now();
      kill(oxel->pid(), signal);
      ProcessResult r = oxel->waitForExit();
      EXPECT_LT(Clock::now() - sent, kPrompt);
      writer = UniqueFd();
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "") << "more than the records before the signal";
      EXPECT_EQ(sandbox().instance().calls(kUpload), c.records);
      EXPECT_EQ(sandbox().instance().calls(kPin), 0u);
      sandbox().instance().clearRecords();
    }
  }
}

// An answer of a great many members, as large as an answer may be, is read
// in one pass: without a signal the command ends well within the helpers'
// patience, and a signal that comes while the answer is being read ends it
// as cancelled, not after the reading.
TEST_F(SignalsE2e, AnAnswerOfManyMembersIsReadPromptlyAndGivesWayToASignal) {
  constexpr std::size_t kXrpcCap = 4u << 20;
  std::string body = R"({"state":"queued","attempts":1,"nextAttemptIn":60)";
  for (int member = 0; body.size() < kXrpcCap - 16; ++member) body += fmt::format(",\"{}\":0", member);
  body += "}";
  const std::string answer =
      fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
          body.size()) +
      body;
  for (bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "SIGINT once the answer is sent" : "no signal");
    std::atomic<bool> sent{false};
    RawServer instance("127.0.0.1", [&](int fd, const std::atomic<bool>& stopping) {
      trickle(fd, stopping, answer, std::chrono::milliseconds(0), 1);
      sent = true;
    });
    ASSERT_FALSE(instance.url().empty());
    std::unique_ptr<ChildProcess> oxel = start({"pin", reference()}, {{"OXEL_SERVER", instance.url()}});
    ASSERT_TRUE(eventually([&] { return sent.load(); }, "the answer sent"));
    const auto signalled = Clock::now();
    if (interrupted) kill(oxel->pid(), SIGINT);
    ProcessResult r = oxel->waitForExit();
    EXPECT_LT(Clock::now() - signalled, kPrompt);
    EXPECT_EQ(r.signal, 0);
    if (interrupted) {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_TRUE(r.err.ends_with(": interrupted\n")) << r.err;
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_NE(r.out, "");
    }
  }
}

// A reader that has stopped reading leaves a write to standard output
// waiting on a full pipe, with a batch's output lock held; a signal ends
// that wait like any other.
TEST_F(SignalsE2e, SignalEndsAWriteThatWaitsForAStoppedReader) {
  const std::string fifo = makeFifo("output.fifo");
  const std::string file = writeFile("small.txt", "small\n");
  std::vector<std::string> cid{"cid"};
  cid.insert(cid.end(), 3000, file);
  std::string manifest;
  for (int entry = 0; entry < 600; ++entry) manifest += fmt::format("{{\"file\":\"{}\"}}\n", file);
  const std::string manifestPath = writeFile("manifest.jsonl", manifest);
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {.name = "cid of many files", .args = cid},
      {.name = "an upload batch", .args = {"upload", "--batch", manifestPath}},
  };
  for (int signal : {SIGINT, SIGTERM}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, SIG{}", c.name, signalName(signal)));
      // Held open and never read.
      UniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(reader.valid()) << std::strerror(errno);
      const auto capacity = static_cast<std::size_t>(fcntl(reader.get(), F_GETPIPE_SZ));
      std::vector<std::string> argv{"/bin/sh", "-c", "out=$1; shift; exec \"$0\" \"$@\" > \"$out\"", OXEL_BINARY, fifo};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      ChildProcess oxel(argv, withEnv(sandboxEnv(sandbox())));
      ASSERT_TRUE(eventually([&] { return unreadInFifo(reader.get()) >= capacity / 8 * 7 && allAsleep(oxel.pid()); },
                             "the output pipe full"));
      const auto sent = Clock::now();
      kill(oxel.pid(), signal);
      ProcessResult r = oxel.waitForExit();
      EXPECT_LT(Clock::now() - sent, kPrompt);
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_TRUE(r.err.ends_with(": interrupted\n")) << r.err;
    }
  }
}

// The app password, the tokens and an identity key pass through the
// process's memory: where core dumps are on, a signal that dumps core must
// find nothing to dump, and no other process of the user may read that
// memory. The command runs as an unprivileged user so that the kernel's
// access checks apply: a process that is not dumpable has its /proc files
// owned by root.
TEST_F(SignalsE2e, NoCoreAndNoOtherProcessSeesTheSecrets) {
  const std::optional<std::string> setpriv = findProgram("setpriv");
  if (!setpriv) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  const std::vector<std::string> asNobody{*setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
  TempDir cores;
  std::filesystem::permissions(cores.path(), std::filesystem::perms::all);
  const std::string password = sandbox().user().password;
  ASSERT_FALSE(password.empty());
  for (int signal : {SIGQUIT, SIGABRT}) {
    SCOPED_TRACE(fmt::format("SIG{}", signalName(signal)));
    std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -c unlimited && exec \"$@\"", "sh"};
    argv.insert(argv.end(), asNobody.begin(), asNobody.end());
    argv.insert(argv.end(), {OXEL_BINARY, "pin", "-"});
    ProcessOptions options = withEnv(sandboxEnv(sandbox()));
    options.workDir = cores.path();
    ChildProcess oxel(argv, options);
    const std::string binary = std::filesystem::canonical(OXEL_BINARY).string();
    ASSERT_TRUE(eventually(
        [&] {
          std::error_code error;
          return std::filesystem::read_symlink(fmt::format("/proc/{}/exe", oxel.pid()), error) == binary &&
                 allAsleep(oxel.pid());
        },
        "the command waiting for its input"));
    struct stat status{};
    ASSERT_EQ(stat(fmt::format("/proc/{}/status", oxel.pid()).c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u) << "the process is dumpable";
    std::vector<std::string> peek = asNobody;
    peek.insert(peek.end(), {"/bin/sh", "-c", fmt::format("exec 3< /proc/{}/mem && echo opened", oxel.pid())});
    EXPECT_EQ(runProcess(peek).out, "") << "another process of the user opened its memory";
    kill(oxel.pid(), signal);
    ProcessResult r = oxel.waitForExit();
    EXPECT_EQ(r.signal, signal);
    for (const auto& entry : std::filesystem::directory_iterator(cores.path())) {
      ADD_FAILURE() << "left " << entry.path().filename()
                    << (fileText(entry.path().string()).find(password) != std::string::npos
                            ? ", which holds the app password"
                            : "");
      std::filesystem::remove(entry.path());
    }
  }
}

// At a terminal the reader waits for whole lines; Ctrl-C comes from the
// terminal itself, SIGTERM from elsewhere.
TEST_F(SignalsE2e, SignalEndsAWaitForTerminalInput) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {.args = {"pin", "-"}, .err = "oxel: pin: reading dev.oxel.file reference: interrupted\n"},
      {.args = {"upload", "--batch", "-"}, .err = "oxel: upload: reading batch entry 1 (line 1): interrupted\n"},
  };
  for (const Case& c : cases) {
    for (bool typed : {true, false}) {
      SCOPED_TRACE(fmt::format("{} {}", c.args.front(), typed ? "Ctrl-C typed" : "SIGTERM"));
      PtyProcess oxel(oxelCommand(c.args), PtyProcessOptions{.env = sandboxEnv(sandbox()), .stderrToPipe = true});
      Pty& terminal = oxel.terminal();
      terminal.send("{\"\n");
      // The echo shows that the terminal has taken the line in; only then
      // does an empty input queue mean that the command has read it.
      ASSERT_TRUE(terminal.waitFor("{\""));
      ASSERT_TRUE(eventually([&] { return terminal.unreadInput() == 0; }, "the line taken"));
      const auto sent = Clock::now();
      if (typed) {
        terminal.send("\x03");
      } else {
        kill(oxel.pid(), SIGTERM);
      }
      ProcessResult r = oxel.wait();
      EXPECT_LT(Clock::now() - sent, kPrompt);
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// The form keeps the terminal raw, where Ctrl-C is a key; a signal from
// elsewhere still ends it. SIGINT and SIGTERM end the command as cancelled;
// any other signal that ends a process still does, but only after the
// terminal's settings are back.
TEST_F(SignalsE2e, SignalDuringTheSetUpFormRestoresTheTerminal) {
  struct Case {
    int signal;
    int exitCode;
    int endedBy;
  };
  const Case cases[] = {
      {.signal = SIGTERM, .exitCode = 1, .endedBy = 0},        {.signal = SIGINT, .exitCode = 1, .endedBy = 0},
      {.signal = SIGHUP, .exitCode = -1, .endedBy = SIGHUP},   {.signal = SIGUSR1, .exitCode = -1, .endedBy = SIGUSR1},
      {.signal = SIGALRM, .exitCode = -1, .endedBy = SIGALRM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("SIG{}", signalName(c.signal)));
    std::map<std::string, std::optional<std::string>> env = sandboxEnv(sandbox());
    env["NO_COLOR"] = "1";
    PtyProcess init(oxelCommand({"init"}), PtyProcessOptions{.env = env, .stderrToPipe = true});
    Pty& terminal = init.terminal();
    ASSERT_TRUE(terminal.waitFor(kHandleQuestion));
    ASSERT_EQ(terminal.attributes().c_lflag & ICANON, 0u) << "the form runs in raw mode";
    const auto sent = Clock::now();
    kill(init.pid(), c.signal);
    ASSERT_TRUE(terminal.readToEnd());
    const termios after = terminal.attributes();
    ProcessResult r = init.wait();
    EXPECT_LT(Clock::now() - sent, kPrompt);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.signal, c.endedBy);
    EXPECT_EQ(r.err, c.endedBy == 0 ? "oxel: reading your answers: interrupted\n" : "");
    EXPECT_TRUE(sameAttributes(terminal.initialAttributes(), after));
    EXPECT_EQ(stripAnsi(r.out).find("OXEL_"), std::string::npos) << "settings printed after the signal";
  }
}

// Without a terminal to read answers from there is no form: the settings
// alone, as in a pipeline, wherever the output goes. (Output redirected with
// input at a terminal runs the form: see the init tests.)
TEST_F(SignalsE2e, InitRunsTheFormOnlyWhenInputIsATerminal) {
  const std::string did = sandbox().user().did;
  const std::string settings = writeFile("server.env", "");
  struct Case {
    const char* name;
    std::string redirection;
    std::vector<std::string> args;
    int exitCode;
    std::string errStart;
  };
  const Case cases[] = {
      {.name = "input from /dev/null, output to a file",
       .redirection = "< /dev/null > \"$1\"",
       .args = {did},
       .exitCode = 0,
       .errStart = ""},
      {.name = "input from /dev/null, output to a file, no owner",
       .redirection = "< /dev/null > \"$1\"",
       .args = {},
       .exitCode = 1,
       .errStart =
           "oxel: usage: oxel init HANDLE|DID (or run with no arguments in an interactive terminal to be prompted)\n"},
      {.name = "input from /dev/null", .redirection = "< /dev/null", .args = {did}, .exitCode = 0, .errStart = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::resize_file(settings, 0);
    std::string script = "exec \"$0\" init";
    for (std::size_t i = 0; i < c.args.size(); ++i) script += fmt::format(" \"${}\"", i + 2);
    script += " " + c.redirection;
    std::vector<std::string> argv{"/bin/sh", "-c", script, OXEL_BINARY, settings};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    PtyProcess init(argv, PtyProcessOptions{.env = sandboxEnv(sandbox()), .stderrToPipe = true});
    ProcessResult r = init.wait();
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.err, c.errStart);
    EXPECT_EQ(r.out.find("\x1b["), std::string::npos) << "a form was drawn: " << r.out;
    const bool toFile = c.redirection.find('>') != std::string::npos;
    if (toFile) {
      EXPECT_EQ(r.out, "") << "the terminal got output";
    }
    const std::string shown = toFile ? fileText(settings) : r.out;
    if (c.exitCode != 0) {
      EXPECT_EQ(shown, "");
      continue;
    }
    const std::string head =
        fmt::format("# oxel settings for {} (resolved from \"{}\") — see README's \"Configuration\"", did, did);
    EXPECT_TRUE(shown.starts_with(head)) << shown;
    EXPECT_NE(shown.find("OXEL_IDENTITY_KEY="), std::string::npos) << shown;
    EXPECT_EQ(shown.find("at://"), std::string::npos) << "the record step ran: " << shown;
  }
}

}  // namespace
}  // namespace oxel::testing
