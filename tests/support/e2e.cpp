/*
 * Runs the binary as a child process against a sandbox living in the test process, and checks what
 * it printed. The run helpers lay the caller's environment over the sandbox's, start the binary
 * directly or through a small shell command, and pass the result to ranCleanly. That check
 * compares both streams with the sandbox's account passwords and with the tokens its servers
 * recorded, so it has to follow the run. A leak is reported as a non-fatal failure, and the test
 * still gets the result.
 */
#include "e2e.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <set>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/io.h"

#ifndef OXEL_BINARY
// A bare name without a slash, which the shell commands below look up along PATH.
#define OXEL_BINARY "oxel"
#endif

namespace oxel::testing {
namespace {

// Every token the sandbox hands out is a JSON web token, whose first part is
// base64url of a JSON object: it begins "eyJ". A dozen more token characters
// rule out ordinary words.
const std::regex& tokenShape() {
  static const std::regex shape("eyJ[A-Za-z0-9_-]{12,}");
  return shape;
}

std::set<std::string> bearerTokensSeen(LoopbackServer& server) {
  std::set<std::string> tokens;
  for (const RecordedRequest& request : server.requests()) {
    const std::string authorization = request.header("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    // The size check keeps out an empty token, which find() would report as present in every text.
    // Requests that repeat a token add it to the set once.
    if (authorization.starts_with(kBearer) && authorization.size() > kBearer.size()) {
      tokens.insert(authorization.substr(kBearer.size()));
    }
  }
  return tokens;
}

// Names of the secrets found in `text`, for a failure message that does not
// repeat them.
std::vector<std::string> leaksIn(std::string_view streamName, const std::string& text, Sandbox& sandbox) {
  std::vector<std::string> leaks;
  for (const Account& account : sandbox.accounts()) {
    // An empty password is skipped for the same reason: searching for it would always succeed.
    if (!account.password.empty() && text.find(account.password) != std::string::npos) {
      leaks.push_back(fmt::format("the app password of {} on {}", account.did, streamName));
    }
  }
  for (LoopbackServer* server : {&sandbox.pds(), &sandbox.instance()}) {
    for (const std::string& token : bearerTokensSeen(*server)) {
      if (text.find(token) != std::string::npos) {
        leaks.push_back(fmt::format("a token sent to the {} on {}", server->name(), streamName));
      }
    }
  }
  if (std::regex_search(text, tokenShape())) leaks.push_back(fmt::format("a token-shaped text on {}", streamName));
  return leaks;
}

// A file that is missing or cannot be opened reads as an empty string, which runInterrupted takes
// to mean that no process ID was written.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::map<std::string, std::optional<std::string>> sandboxEnv(const Sandbox& sandbox) {
  std::map<std::string, std::optional<std::string>> env;
  for (const auto& [name, value] : sandbox.env()) env[name] = value;
  return env;
}

ProcessOptions withEnv(std::map<std::string, std::optional<std::string>> env) {
  ProcessOptions options;
  options.env = std::move(env);
  return options;
}

::testing::AssertionResult ranCleanly(const ProcessResult& result, Sandbox& sandbox) {
  std::vector<std::string> leaks = leaksIn("stdout", result.out, sandbox);
  for (std::string& leak : leaksIn("stderr", result.err, sandbox)) leaks.push_back(std::move(leak));
  if (result.exitCode != 0 && !result.out.empty()) {
    leaks.push_back(fmt::format("{} bytes on stdout of a failing run", result.out.size()));
  }
  if (leaks.empty()) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  for (const std::string& leak : leaks) failure << leak << "; ";
  return failure;
}

ProcessResult runStoppingPartway(Sandbox& sandbox, const std::vector<std::string>& args, ProcessOptions options) {
  // emplace() leaves existing entries alone, so a variable the caller set, or marked for removal
  // with std::nullopt, wins over the sandbox's.
  for (const auto& [name, value] : sandboxEnv(sandbox)) options.env.emplace(name, value);
  ProcessResult result = runOxel(args, options);
  ProcessResult streams = result;
  // Only the copy gets exit code 0, which turns off the check for output of a failing run; the
  // caller sees the real code.
  streams.exitCode = 0;
  EXPECT_TRUE(ranCleanly(streams, sandbox));
  return result;
}

void E2eTest::SetUp() {
  Result<std::unique_ptr<Sandbox>> started = Sandbox::start(sandboxOptions());
  // On failure this returns with `sandbox_` still null; GoogleTest then skips the test body, which
  // would dereference it.
  ASSERT_TRUE(started) << "sandbox: " << started.error().text();
  sandbox_ = std::move(*started);
}

namespace {

ProcessOptions withSandboxEnv(Sandbox& sandbox, ProcessOptions options) {
  std::map<std::string, std::optional<std::string>> env = sandboxEnv(sandbox);
  for (auto& [name, value] : options.env) env[name] = std::move(value);
  options.env = std::move(env);
  return options;
}

}  // namespace

ProcessResult E2eTest::run(const std::vector<std::string>& args, ProcessOptions options) {
  ProcessResult result = runOxel(args, withSandboxEnv(*sandbox_, std::move(options)));
  EXPECT_TRUE(ranCleanly(result, *sandbox_));
  return result;
}

ProcessResult E2eTest::runWithStdout(const std::string& path, const std::vector<std::string>& args,
                                     ProcessOptions options) {
  // The first argument after the script becomes $0, here the output path, and the rest become
  // "$@", the binary with its arguments. Quoting keeps an argument with spaces whole, and exec
  // puts the binary in the shell's place, so the exit code is its own.
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" > \"$0\"", path, OXEL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult result = runProcess(argv, withSandboxEnv(*sandbox_, std::move(options)));
  EXPECT_TRUE(ranCleanly(result, *sandbox_));
  return result;
}

ProcessResult E2eTest::runInterrupted(const std::vector<std::string>& args, const std::function<bool()>& ready,
                                      const std::function<void()>& afterSignal, ProcessOptions options, bool partway) {
  // The shell notes its process ID and becomes the binary, so the test knows
  // whom to interrupt without a process API of its own.
  const std::string pidFile = files_.file("oxel.pid");
  std::vector<std::string> argv{"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", pidFile, OXEL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions full = withSandboxEnv(*sandbox_, std::move(options));

  ProcessResult result;
  // runProcess blocks until the command ends, so it gets a thread while this one polls and sends
  // the signal. `result` belongs to that thread until the join.
  std::thread child([&] { result = runProcess(argv, full); });
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool reached = ready();
  while (!reached && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reached = ready();
  }
  // The shell writes the ID before it becomes the binary, so once `ready` has seen the binary do
  // something, the file is filled.
  const std::string pid = readFile(pidFile);
  if (pid.empty()) {
    ADD_FAILURE() << "the command did not start";
  } else if (!reached) {
    ADD_FAILURE() << "the command never reached the point to interrupt it at";
    // Without the kill, the join below could wait for a command that never ends.
    kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
  } else {
    kill(static_cast<pid_t>(std::stol(pid)), SIGINT);
    // Runs before the join, while the command may still be handling the signal.
    if (afterSignal) afterSignal();
  }
  child.join();
  ProcessResult streams = result;
  if (partway) streams.exitCode = 0;
  EXPECT_TRUE(ranCleanly(streams, *sandbox_));
  return result;
}

std::vector<std::string> outputLines(const std::string& text) {
  std::vector<std::string> out;
  // "a\n\nb" gives "a" and an empty line; the "b" is dropped because no newline follows it.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  // The letters repeat every 26 bytes: a size of 28 gives "a" to "z" and then "ab".
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

int closedLoopbackPort() {
  UniqueFd socketFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, which asks the kernel to pick a free one; getsockname() then tells
  // which. The socket never listens. If either call fails, the result is -1.
  if (bind(socketFd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  socklen_t length = sizeof address;
  if (getsockname(socketFd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

}  // namespace oxel::testing
