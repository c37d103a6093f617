#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "atproto/identity.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "cli/command.h"
#include "cli/dispatch.h"
#include "cli/hints.h"
#include "cli/report.h"

// Leaves through std::exit on both paths: returning from main would destroy
// the context while the signal watcher thread may still reach for it.
int main(int argc, char** argv) {
  // A reader that went away is a write error like any other: reported once,
  // status 1, and a delete whose result line is lost still counts as done.
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
  oxel::Context context;
  oxel::SignalWatcher signals(context);
  // Only reads its settings here; the network is first touched by a lookup.
  const oxel::Environment& environment = oxel::Environment::process();
  std::unique_ptr<oxel::IdentityDirectory> directory = oxel::IdentityDirectory::fromEnvironment(environment);
  const std::vector<std::string> args(argv + 1, argv + argc);
  oxel::StreamReporter reporter(stderr);
  const oxel::SystemClock clock;
  const oxel::CommandEnv env{context, environment, *directory, STDIN_FILENO, stdout, stderr, reporter, clock};
  oxel::Status status = oxel::run(env, args);
  if (!status) {
    static_cast<void>(oxel::writeAll(stderr, oxel::errorReport(status.error())));
    std::exit(1);
  }
  signals.release();
  std::exit(0);
}
