#include <malloc.h>
#include <sys/prctl.h>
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
#include "net/http_client.h"

// Leaves through std::exit on both paths: returning from main would destroy
// the context while the signal watcher thread may still reach for it.
int main(int argc, char** argv) {
  // The app password, the tokens and an identity key pass through this
  // process's memory: no core dump may keep them, and no other process of
  // the user may read them through /proc or ptrace. First of all, so that
  // nothing of them exists before.
  static_cast<void>(prctl(PR_SET_DUMPABLE, 0, 0, 0, 0));
  // A reader that went away is a write error like any other: reported once,
  // status 1, and a delete whose result line is lost still counts as done.
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
  // Likewise a write past the file size limit: its error says so, and the
  // record it would have cut in half is taken back.
  static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
  // glibc gives each thread that allocates an arena of its own, up to eight
  // per core, and each keeps the pages it once held: with a batch's 64
  // workers memory would follow the length of the batch rather than the
  // number of jobs. One arena keeps the workers' short allocations on pages
  // that are reused (they mostly wait on the network, so they hardly contend
  // for it). Set before any thread starts; a setting glibc refuses changes
  // nothing but the memory used.
  static_cast<void>(mallopt(M_ARENA_MAX, 1));
  oxel::Context context;
  if (oxel::Status usable = context.usable(); !usable) {
    static_cast<void>(oxel::writeAll(stderr, oxel::errorReport(usable.error())));
    std::exit(1);
  }
  oxel::SignalWatcher signals(context);
  // Only reads its settings here; the network is first touched by a lookup.
  const oxel::Environment& environment = oxel::Environment::process();
  const std::vector<std::string> args(argv + 1, argv + argc);
  oxel::LogSwitch log;
  const oxel::SystemClock clock;
  oxel::StreamReporter reporter(stderr, clock, &log);
  const oxel::RequestLog requests{&reporter, &clock};
  std::unique_ptr<oxel::IdentityDirectory> directory = oxel::IdentityDirectory::fromEnvironment(environment, requests);
  oxel::HttpClient http(oxel::HttpClientOptions::fromEnvironment(environment), requests);
  const oxel::CommandEnv env{context, environment, *directory, STDIN_FILENO, stdout,
                             stderr,  reporter,    clock,      http,         log};
  oxel::Status status = oxel::run(env, args);
  if (!status) {
    static_cast<void>(oxel::writeAll(context, stderr, oxel::errorReport(status.error())));
    std::exit(1);
  }
  signals.release();
  std::exit(0);
}
