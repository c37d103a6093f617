// oxel-sandbox: the loopback servers of the test suite as a program of its
// own, for trying the client by hand and for benchmarks. It prints the
// environment that points a client at it, a line "ready", and serves until
// SIGINT or SIGTERM; faults given with --fault come first, one request each,
// and pins scripted with --pin-script answer before the instance does.
// Then it prints what each server saw, for benchmarks that count a client's
// connections and logins:
//   SERVER connections N        TCP connections the server accepted
//   SERVER METHOD PATH N        requests to that path with that method
// With --http2 (or --https), a TLS front speaking HTTP/2 (or HTTP/1.1 alone)
// stands before the PDS and the instance, and what the fronts saw of the
// client comes too:
//   SERVER-front connections N  client connections to the front
//   SERVER-front h2 N           those of them that spoke HTTP/2
// With --spans, for each path the time the server spent on its requests, from
// the first one's arrival to the last one's answer:
//   SERVER METHOD PATH span-ms N
// With --rate-limit or --login-limit, the calls the PDS refused for them:
//   pds refused N               in all
//   pds refused METHOD PATH N   to that path with that method
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "sandbox.h"

namespace {

constexpr const char* kUsage =
    "usage: oxel-sandbox [--accounts N] [--http2|--https] [--delay MS [--connects-cost]] [--spans]\n"
    "                    [--rate-limit CALLS[/SECONDS]]\n"
    "                    [--login-limit LOGINS[/SECONDS]] [--fault NSID=WHAT[,WHAT]...]...\n"
    "                    [--pin-script CID=STATE[/SECONDS][,STATE[/SECONDS]]...]...\n"
    "  --accounts N  accounts to host (default 1); the first is OXEL_USER, the others are\n"
    "                printed as SANDBOX_USER_<i> and SANDBOX_APP_PASSWORD_<i>\n"
    "  --http2       put a TLS front speaking HTTP/2 (nghttpx) before the PDS and the instance\n"
    "  --https       the same fronts speaking HTTP/1.1 alone\n"
    "  --delay MS    hold every piece of data MS milliseconds in each direction (a round trip\n"
    "                of 2 MS), through a delaying proxy before each server\n"
    "  --connects-cost  with --delay, a new connection's first bytes wait a round trip\n"
    "                more, as behind a TCP handshake over a real network\n"
    "  --spans       when stopped, also print for each path the milliseconds from its first\n"
    "                request's arrival to its last one's answer\n"
    "  --rate-limit CALLS[/SECONDS]\n"
    "                the PDS allows the client CALLS calls per window of SECONDS (default\n"
    "                300) and states it on each answer, as a PDS with rate limits does;\n"
    "                past it, 429 RateLimitExceeded until the window opens again\n"
    "  --login-limit LOGINS[/SECONDS]\n"
    "                the same for the logins of each account, on top of CALLS\n"
    "  --fault NSID=WHAT[,WHAT]...\n"
    "                the next requests for the method (at the PDS for com.atproto.*, else\n"
    "                at the instance) meet these, one request each, in order; WHAT is\n"
    "                STATUS (an XRPC error), STATUS/SECONDS (with Retry-After), stall\n"
    "                (no answer ever), hangup (a reset after the whole request) or\n"
    "                hangup@BYTES (a reset after that much of the body)\n"
    "  --pin-script CID=STATE[/SECONDS],...\n"
    "                the next pins of CID, once their token is checked, answer these\n"
    "                states in turn (with nextAttemptIn SECONDS), then as ever\n";

using Action = std::variant<oxel::testing::CannedAnswer, oxel::testing::Fault>;

struct FaultSwitch {
  std::string nsid;
  std::vector<Action> actions;
};

struct PinScript {
  std::string cid;
  std::vector<nlohmann::json> statuses;
};

struct Arguments {
  oxel::testing::SandboxOptions options;
  bool spans = false;
  std::vector<FaultSwitch> faults;
  std::vector<PinScript> pinScripts;
};

template <class Number>
std::optional<Number> number(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Action> parseAction(std::string_view what) {
  using oxel::testing::CannedAnswer;
  using oxel::testing::Fault;
  if (what == "stall") return Fault::stall();
  if (what == "hangup") return Fault::disconnect();
  if (what.starts_with("hangup@")) {
    std::optional<std::uint64_t> bytes = number<std::uint64_t>(what.substr(7));
    if (bytes) return Fault::disconnect(*bytes);
    return std::nullopt;
  }
  std::size_t slash = what.find('/');
  std::optional<int> status = number<int>(what.substr(0, slash));
  if (!status || *status < 400 || *status > 599) return std::nullopt;
  CannedAnswer answer = CannedAnswer::xrpcError(*status, "SandboxFault", "a fault asked for on the command line");
  if (slash == std::string_view::npos) return answer;
  std::optional<int> seconds = number<int>(what.substr(slash + 1));
  if (!seconds || *seconds < 0) return std::nullopt;
  return answer.withHeader("Retry-After", std::to_string(*seconds));
}

// "50/10": 50 calls per 10 s; "3000": per 5 minutes, the window of a PDS.
std::optional<oxel::testing::RateBudget> parseBudget(std::string_view text) {
  std::size_t slash = text.find('/');
  std::optional<std::int64_t> calls = number<std::int64_t>(text.substr(0, slash));
  if (!calls || *calls < 1) return std::nullopt;
  oxel::testing::RateBudget budget{.calls = *calls};
  if (slash == std::string_view::npos) return budget;
  std::optional<std::int64_t> seconds = number<std::int64_t>(text.substr(slash + 1));
  if (!seconds || *seconds < 1) return std::nullopt;
  budget.window = std::chrono::seconds(*seconds);
  return budget;
}

std::optional<FaultSwitch> parseFault(std::string_view text) {
  std::size_t equals = text.find('=');
  if (equals == 0 || equals == std::string_view::npos) return std::nullopt;
  FaultSwitch fault{std::string(text.substr(0, equals)), {}};
  std::string_view list = text.substr(equals + 1);
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t comma = std::min(list.find(',', start), list.size());
    std::optional<Action> action = parseAction(list.substr(start, comma - start));
    if (!action) return std::nullopt;
    fault.actions.push_back(std::move(*action));
    start = comma + 1;
  }
  return fault;
}

// "bafk...=queued/1,pinned": a status per item, with nextAttemptIn where a
// number of seconds follows the state.
std::optional<PinScript> parsePinScript(std::string_view text) {
  std::size_t equals = text.find('=');
  if (equals == 0 || equals == std::string_view::npos) return std::nullopt;
  PinScript script{std::string(text.substr(0, equals)), {}};
  std::string_view list = text.substr(equals + 1);
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t comma = std::min(list.find(',', start), list.size());
    std::string_view item = list.substr(start, comma - start);
    std::size_t slash = item.find('/');
    if (item.empty() || slash == 0) return std::nullopt;
    nlohmann::json status = {{"state", std::string(item.substr(0, slash))}};
    if (slash != std::string_view::npos) {
      std::optional<std::int64_t> seconds = number<std::int64_t>(item.substr(slash + 1));
      if (!seconds) return std::nullopt;
      status["nextAttemptIn"] = *seconds;
    }
    script.statuses.push_back(std::move(status));
    start = comma + 1;
  }
  return script;
}

// The arguments, or nullopt after a complaint on standard error.
std::optional<Arguments> parseArguments(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--http2" || arg == "--https") {
      arguments.options.http2Front = true;
      arguments.options.frontsWithoutHttp2 = arg == "--https";
      continue;
    }
    if (arg == "--spans") {
      arguments.spans = true;
      continue;
    }
    if (arg == "--connects-cost") {
      arguments.options.connectsCost = true;
      continue;
    }
    if (arg == "--delay" && i + 1 < argc) {
      std::optional<int> delay = number<int>(argv[++i]);
      arguments.options.delay = std::chrono::milliseconds(delay.value_or(-1));
      if (delay && *delay >= 0) continue;
    } else if (arg == "--accounts" && i + 1 < argc) {
      std::optional<int> accounts = number<int>(argv[++i]);
      arguments.options.accounts = accounts.value_or(0);
      if (arguments.options.accounts >= 1) continue;
    } else if ((arg == "--rate-limit" || arg == "--login-limit") && i + 1 < argc) {
      std::optional<oxel::testing::RateBudget> budget = parseBudget(argv[++i]);
      (arg == "--rate-limit" ? arguments.options.rateLimits.calls : arguments.options.rateLimits.logins) = budget;
      if (budget) continue;
    } else if (arg == "--pin-script" && i + 1 < argc) {
      std::optional<PinScript> script = parsePinScript(argv[++i]);
      if (script) {
        arguments.pinScripts.push_back(std::move(*script));
        continue;
      }
    } else if (arg == "--fault" && i + 1 < argc) {
      std::optional<FaultSwitch> fault = parseFault(argv[++i]);
      if (fault) {
        arguments.faults.push_back(std::move(*fault));
        continue;
      }
    }
    std::fputs(kUsage, stderr);
    return std::nullopt;
  }
  return arguments;
}

void arm(oxel::testing::Sandbox& sandbox, const FaultSwitch& fault) {
  oxel::testing::LoopbackServer& server = fault.nsid.starts_with("com.atproto.") ? sandbox.pds() : sandbox.instance();
  for (const Action& action : fault.actions) {
    if (const auto* answer = std::get_if<oxel::testing::CannedAnswer>(&action)) {
      server.answerOnce(fault.nsid, *answer);
    } else {
      server.faultOnce(fault.nsid, std::get<oxel::testing::Fault>(action));
    }
  }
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

// The requests to one path with one method, and the span they took.
struct PathCalls {
  std::string key;  // "METHOD PATH"
  std::size_t count = 0;
  std::chrono::steady_clock::time_point first;
  std::chrono::steady_clock::time_point last;
};

// The counts of one server, in the order its paths were first asked for.
std::string countLines(const oxel::testing::LoopbackServer& server, bool spans) {
  std::vector<PathCalls> calls;
  for (const oxel::testing::RecordedRequest& request : server.requests()) {
    std::string key = request.method + " " + request.path;
    auto seen = std::ranges::find(calls, key, &PathCalls::key);
    if (seen == calls.end()) {
      calls.push_back({std::move(key), 1, request.arrived, request.answered});
    } else {
      ++seen->count;
      seen->first = std::min(seen->first, request.arrived);
      seen->last = std::max(seen->last, request.answered);
    }
  }
  std::string out = fmt::format("{} connections {}\n", server.name(), server.connections());
  for (const PathCalls& path : calls) out += fmt::format("{} {} {}\n", server.name(), path.key, path.count);
  if (!spans) return out;
  for (const PathCalls& path : calls) {
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(path.last - path.first);
    out += fmt::format("{} {} span-ms {}\n", server.name(), path.key, span.count());
  }
  return out;
}

std::string frontLines(const std::string& name, const oxel::testing::Http2Front* front) {
  if (front == nullptr) return {};
  return fmt::format("{0}-front connections {1}\n{0}-front h2 {2}\n", name, front->connections(),
                     front->http2Connections());
}

std::string refusalLines(const oxel::testing::Sandbox& sandbox, const oxel::testing::RateLimitOptions& limits) {
  if (!limits.calls && !limits.logins) return {};
  std::string out = fmt::format("pds refused {}\n", sandbox.refusedCallCount());
  for (const auto& [call, count] : sandbox.refusedCalls()) out += fmt::format("pds refused {} {}\n", call, count);
  return out;
}

std::string countLines(oxel::testing::Sandbox& sandbox, const Arguments& arguments) {
  return countLines(sandbox.plc(), arguments.spans) + countLines(sandbox.pds(), arguments.spans) +
         countLines(sandbox.instance(), arguments.spans) + frontLines("pds", sandbox.pdsFront()) +
         frontLines("instance", sandbox.instanceFront()) + refusalLines(sandbox, arguments.options.rateLimits);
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
  auto arguments = parseArguments(argc, argv);
  if (!arguments) return 1;
  auto sandbox = oxel::testing::Sandbox::start(arguments->options);
  if (!sandbox) {
    std::fprintf(stderr, "oxel-sandbox: %s\n", sandbox.error().text().c_str());
    return 1;
  }
  for (const FaultSwitch& fault : arguments->faults) arm(**sandbox, fault);
  for (const PinScript& script : arguments->pinScripts) (*sandbox)->scriptPins(script.cid, script.statuses);
  if (!oxel::writeAll(stdout, environmentLines(**sandbox))) return 1;
  waitUntilCancelled(context);
  return oxel::writeAll(stdout, countLines(**sandbox, *arguments)) ? 0 : 1;
}
