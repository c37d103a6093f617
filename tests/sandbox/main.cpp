// oxel-sandbox: the loopback servers of the test suite as a program of its
// own, for trying the client by hand and for benchmarks. It prints the
// environment that points a client at it, a line "ready", and serves until
// SIGINT or SIGTERM.
#include <fmt/format.h>
#include <poll.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "io.h"
#include "sandbox.h"

namespace {

constexpr const char* kUsage =
    "usage: oxel-sandbox [--accounts N]\n"
    "  --accounts N  accounts to host (default 1); the first is OXEL_USER, the others are\n"
    "                printed as SANDBOX_USER_<i> and SANDBOX_APP_PASSWORD_<i>\n";

// The options, or nullopt after a complaint on standard error.
std::optional<oxel::testing::SandboxOptions> parseArguments(int argc, char** argv) {
  oxel::testing::SandboxOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--accounts" && i + 1 < argc) {
      std::string_view value = argv[++i];
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), options.accounts);
      if (error == std::errc() && end == value.data() + value.size() && options.accounts >= 1) continue;
    }
    std::fputs(kUsage, stderr);
    return std::nullopt;
  }
  return options;
}

std::string environmentLines(const oxel::testing::Sandbox& sandbox) {
  std::string out;
  for (const auto& [name, value] : sandbox.env()) out += fmt::format("{}={}\n", name, value);
  std::vector<oxel::testing::Account> accounts = sandbox.accounts();
  for (std::size_t i = 1; i < accounts.size(); ++i) {
    out += fmt::format("SANDBOX_USER_{}={}\n", i + 1, accounts[i].did);
    out += fmt::format("SANDBOX_APP_PASSWORD_{}={}\n", i + 1, accounts[i].password);
  }
  return out + "ready\n";
}

void waitUntilCancelled(const oxel::Context& context) {
  pollfd watch{context.waitFd(), POLLIN, 0};
  while (!context.cancelled()) poll(&watch, 1, -1);
}

}  // namespace

int main(int argc, char** argv) {
  oxel::Context context;
  // Before any server thread exists, so that only the watcher sees signals.
  oxel::SignalWatcher watcher(context);
  auto options = parseArguments(argc, argv);
  if (!options) return 1;
  auto sandbox = oxel::testing::Sandbox::start(*options);
  if (!sandbox) {
    std::fprintf(stderr, "oxel-sandbox: %s\n", sandbox.error().text().c_str());
    return 1;
  }
  if (!oxel::writeAll(stdout, environmentLines(**sandbox))) return 1;
  waitUntilCancelled(context);
  return 0;
}
