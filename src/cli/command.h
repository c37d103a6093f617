#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/reporter.h"

namespace oxel {

class HttpClient;
class IdentityDirectory;

// What every command runs with beside its arguments: the command's
// cancellation, the environment its settings come from, the process's
// identity directory, the three streams, the reporter that every event and
// warning of the command goes through to standard error, the clock of every
// wait, the HTTP client of every call to a PDS or an instance (which tells
// the reporter of each request) and the switch that turns the reporter's log
// on (--verbose). Nothing
// below reaches for any of them on its own, so that a test hands in its own.
struct CommandEnv {
  const Context& context;
  const Environment& environment;
  IdentityDirectory& directory;
  int stdinFd;
  std::FILE* out;
  std::FILE* err;
  Reporter& reporter;
  const Clock& clock;
  HttpClient& http;
  LogSwitch& log;
};

// A command: the arguments are those after the command's word.
using CommandFunction = Status (*)(const CommandEnv& env, const std::vector<std::string>& args);

}  // namespace oxel
