// oxel-interop-stack: the reference stack of the interop tests as a program of
// its own, for runs against the reference PDS that take longer than a test
// should, such as a batch larger than its rate limits allow. Needs root.
//
// It makes a private network (loopback only, the stack's host names in its
// hosts file, its own name server), starts the stack in it, prints the
// environment that points a client at it as alice (by DID, with her app
// password), a line "ready", and serves until SIGINT or SIGTERM. A client
// runs inside the same network by joining the program's namespaces:
//   nsenter -t PID -n -m -- env OXEL_...=... oxel upload ...
// Then it prints the XRPC calls that reached the PDS, one line each:
//   pds NSID N
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/context.h"
#include "private_network.h"
#include "process.h"
#include "stack.h"

namespace {

constexpr const char* kUsage =
    "usage: oxel-interop-stack [--rate-limits]\n"
    "  --rate-limits  the PDS with its rate limits on: 3000 calls per address and 30 logins\n"
    "                 per account in 5 minutes\n";

std::string environmentLines(const oxel::testing::InteropStack& stack) {
  const oxel::testing::InteropAccount& alice = stack.account("alice");
  std::string out;
  for (const auto& [name, value] : stack.env(alice.did, alice.appPassword)) {
    if (value) out += name + "=" + *value + "\n";
  }
  return out + "ready\n";
}

std::string countLines(const oxel::testing::InteropStack& stack) {
  auto calls = stack.pdsCalls();
  if (!calls) return "pds calls unknown: " + calls.error().text() + "\n";
  std::string out;
  for (const auto& [nsid, count] : *calls) out += "pds " + nsid + " " + std::to_string(count) + "\n";
  return out;
}

void waitUntilCancelled(const oxel::Context& context) {
  pollfd watch{context.waitFd(), POLLIN, 0};
  while (!context.cancelled()) poll(&watch, 1, -1);
}

}  // namespace

int main(int argc, char** argv) {
  oxel::testing::StackOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--rate-limits") {
      std::fputs(kUsage, stderr);
      return 1;
    }
    options.rateLimits = true;
  }
  oxel::Context context;
  // Before any thread or child exists, so that only the watcher sees signals.
  oxel::SignalWatcher watcher(context);
  oxel::testing::TempDir files;
  auto entered = oxel::testing::enterPrivateNetwork(files.write("resolv.conf", "nameserver 127.0.0.1\n"),
                                                    files.write("hosts", oxel::testing::stackHostsFile()));
  if (!entered) {
    std::fprintf(stderr, "oxel-interop-stack: cannot make a private network (it needs root): %s\n",
                 entered.error().text().c_str());
    return 1;
  }
  auto stack = oxel::testing::InteropStack::start(options);
  if (!stack) {
    std::fprintf(stderr, "oxel-interop-stack: %s\n", stack.error().text().c_str());
    return 1;
  }
  std::fputs(environmentLines(**stack).c_str(), stdout);
  std::fflush(stdout);
  waitUntilCancelled(context);
  std::fputs(countLines(**stack).c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
