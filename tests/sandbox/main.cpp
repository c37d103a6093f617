// oxel-sandbox: the loopback servers of the test suite as a program of its
// own, for trying the client by hand and for benchmarks. It prints the
// environment that points a client at it, a line "ready", and serves until
// SIGINT or SIGTERM. Then it prints what each server saw, for benchmarks that
// count a client's connections and logins:
//   SERVER connections N        TCP connections the server accepted
//   SERVER METHOD PATH N        requests to that path with that method
// With --http2, a TLS front speaking HTTP/2 stands before the PDS and the
// instance, and what the fronts saw of the client comes too:
//   SERVER-front connections N  client connections to the front
//   SERVER-front h2 N           those of them that spoke HTTP/2
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "sandbox.h"

namespace {

constexpr const char* kUsage =
    "usage: oxel-sandbox [--accounts N] [--http2] [--delay MS]\n"
    "  --accounts N  accounts to host (default 1); the first is OXEL_USER, the others are\n"
    "                printed as SANDBOX_USER_<i> and SANDBOX_APP_PASSWORD_<i>\n"
    "  --http2       put a TLS front speaking HTTP/2 (nghttpx) before the PDS and the instance\n"
    "  --delay MS    hold every piece of data MS milliseconds in each direction (a round trip\n"
    "                of 2 MS), through a delaying proxy before each server\n";

// The options, or nullopt after a complaint on standard error.
std::optional<oxel::testing::SandboxOptions> parseArguments(int argc, char** argv) {
  oxel::testing::SandboxOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--http2") {
      options.http2Front = true;
      continue;
    }
    if (arg == "--delay" && i + 1 < argc) {
      std::string_view value = argv[++i];
      int delay = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), delay);
      options.delay = std::chrono::milliseconds(delay);
      if (error == std::errc() && end == value.data() + value.size() && delay >= 0) continue;
    }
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

// The counts of one server, in the order its paths were first asked for.
std::string countLines(const oxel::testing::LoopbackServer& server) {
  std::vector<std::pair<std::string, std::size_t>> calls;
  for (const oxel::testing::RecordedRequest& request : server.requests()) {
    std::string key = request.method + " " + request.path;
    auto seen = std::ranges::find(calls, key, &std::pair<std::string, std::size_t>::first);
    if (seen == calls.end()) {
      calls.emplace_back(std::move(key), 1);
    } else {
      ++seen->second;
    }
  }
  std::string out = fmt::format("{} connections {}\n", server.name(), server.connections());
  for (const auto& [key, count] : calls) out += fmt::format("{} {} {}\n", server.name(), key, count);
  return out;
}

std::string frontLines(const std::string& name, const oxel::testing::Http2Front* front) {
  if (front == nullptr) return {};
  return fmt::format("{0}-front connections {1}\n{0}-front h2 {2}\n", name, front->connections(),
                     front->http2Connections());
}

std::string countLines(oxel::testing::Sandbox& sandbox) {
  return countLines(sandbox.plc()) + countLines(sandbox.pds()) + countLines(sandbox.instance()) +
         frontLines("pds", sandbox.pdsFront()) + frontLines("instance", sandbox.instanceFront());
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
  return oxel::writeAll(stdout, countLines(**sandbox)) ? 0 : 1;
}
