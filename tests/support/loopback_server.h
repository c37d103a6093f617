#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.h"
#include "cid.h"
#include "net/xrpc_error.h"
#include "test_ca.h"

namespace oxel::testing {

// An answer a test sets up in place of what the server would have said.
struct CannedAnswer {
  int status = 200;
  httplib::Headers headers;  // Content-Type included
  std::string body;

  static CannedAnswer json(int status, const nlohmann::json& body);
  static CannedAnswer xrpcError(int status, std::string_view name, std::string_view message);
  // An empty contentType sends none.
  static CannedAnswer text(int status, std::string_view contentType, std::string body);
  // JSON exactly as written, for answers that are not quite JSON.
  static CannedAnswer jsonText(int status, std::string body);
  static CannedAnswer redirect(int status, std::string location);
  CannedAnswer& withHeader(std::string name, std::string value);
};

// Misbehaviour in place of an answer, for tests of how clients cope.
struct Fault {
  enum class Kind {
    Stall,       // say nothing until the client hangs up or the server stops
    Disconnect,  // drop the connection without an answer
    Flood,       // answer 200 with a chunked body that never ends, until the client hangs up
  };
  Kind kind = Kind::Stall;
  // How much of the request body to take first; nullopt: all of it.
  std::optional<std::uint64_t> afterBodyBytes;

  static Fault stall(std::optional<std::uint64_t> afterBodyBytes = std::nullopt) {
    return {Kind::Stall, afterBodyBytes};
  }
  static Fault disconnect(std::optional<std::uint64_t> afterBodyBytes = std::nullopt) {
    return {Kind::Disconnect, afterBodyBytes};
  }
  static Fault flood() { return {Kind::Flood, std::nullopt}; }
};

// What a server received in one request.
struct RecordedRequest {
  std::string method;
  std::string target;  // the request line's target, exactly as sent
  std::string path;    // as decoded by the server, e.g. "/xrpc/com.atproto.server.createSession"
  std::string query;   // raw, without "?"
  httplib::Params params;
  httplib::Headers headers;
  // The body bytes, kept only up to kKeptBodyLimit; size and digest always.
  std::string body;
  bool bodyKept = true;
  bool bodyComplete = true;  // false when the body ended early or was cut off on purpose
  std::uint64_t bodySize = 0;
  std::string bodySha256;  // lower-case hex
  // When the server began on it and when its answer was ready, for
  // benchmarks that time a client's calls where the server sees them.
  std::chrono::steady_clock::time_point arrived{};
  std::chrono::steady_clock::time_point answered{};

  static constexpr std::uint64_t kKeptBodyLimit = 1 << 20;

  // The first value of a header (any letter case), or "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const { return headers.contains(name); }
  std::vector<std::string> paramValues(const std::string& name) const;
  // The body as JSON; discarded (is_discarded()) when it is none.
  nlohmann::json json() const;
};

// One request in progress, handed to a route. It reads the body on demand
// and keeps the record of what arrived.
class Exchange {
 public:
  Exchange(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader* reader);

  const httplib::Request& request() const { return request_; }
  httplib::Response& response() { return response_; }

  // Feeds the body to `sink` piece by piece until it ends or `sink` returns
  // false. True when the whole body arrived and was taken. Once per request.
  bool streamBody(const std::function<bool(std::string_view)>& sink);
  // The whole body parsed as JSON; discarded when it is none.
  nlohmann::json jsonBody();
  // Takes whatever body is left unread, so that the connection stays usable.
  void drainBody();
  // Runs `action` once, as soon as `bytes` bytes of the body have arrived,
  // before any more is read.
  void watchBody(std::uint64_t bytes, std::function<void()> action);
  // Leaves the body unread for good: the connection is about to be dropped.
  void abandonBody();

  // The token after "Bearer " in Authorization, or nullopt without one.
  std::optional<std::string> bearerToken() const;

  void replyJson(int status, const nlohmann::json& body);
  void replyError(const XrpcError& error);
  void reply(const CannedAnswer& answer);

  // What arrived; called once, when the request has been dealt with.
  RecordedRequest takeRecord();

 private:
  bool hasBody() const;

  const httplib::Request& request_;
  httplib::Response& response_;
  const httplib::ContentReader* reader_;
  bool bodyRead_ = false;
  bool bodyComplete_ = true;
  std::uint64_t bodySize_ = 0;
  std::string keptBody_;
  bool bodyKept_ = true;
  Sha256 bodyHash_;
  std::uint64_t watchedBytes_ = 0;
  std::function<void()> bodyWatch_;
  std::chrono::steady_clock::time_point arrived_ = std::chrono::steady_clock::now();
};

using Route = std::function<void(Exchange&)>;

// The built-in answers of a server, fixed before it starts. Routes that need
// another server's URL are built once that server has started.
struct Routes {
  // Serves `method` requests to `target`.
  Routes& add(std::string method, std::string_view target, Route handler);
  // Serves requests of `method` whose path has no route.
  Routes& fallback(std::string method, Route handler);

  std::map<std::pair<std::string, std::string>, Route> byPath;  // (method, path)
  std::map<std::string, Route> byMethod;
};

struct ServerOptions {
  std::string name = "server";  // for messages
  // HTTPS with this certificate; plain HTTP without one.
  const TestCertificate* certificate = nullptr;
  // 0: any free port. A fixed one, such as 443 for lookups that name no
  // port, may need root or a private network namespace.
  int port = 0;
};

// One HTTP or HTTPS server on 127.0.0.1, listening on its own thread. Tests
// program answers and faults per path, which take precedence over the
// built-in routes, and read back every request it received.
//
// A "target" names a path: an NSID such as "com.atproto.repo.putRecord"
// stands for "/xrpc/com.atproto.repo.putRecord"; a text that begins with "/"
// is the path itself.
class LoopbackServer {
 public:
  // Listening once this returns.
  static Result<std::unique_ptr<LoopbackServer>> start(ServerOptions options = {}, Routes routes = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Hangs up on every client and joins every thread. Idempotent.
  void stop();

  const std::string& name() const { return name_; }
  int port() const { return port_; }
  std::string url() const;

  // Programming. One-shot entries are used in the order queued; a standing
  // one applies once none is left. Both win over the built-in route.
  void answerOnce(std::string_view target, CannedAnswer answer);
  void answerAlways(std::string_view target, CannedAnswer answer);
  void faultOnce(std::string_view target, Fault fault);
  void faultAlways(std::string_view target, Fault fault);
  // The n-th request to the target from now on (by arrival) waits the n-th
  // of these before it is handled, so that requests in flight together are
  // answered in another order than they came.
  void delayAnswers(std::string_view target, std::vector<std::chrono::milliseconds> delays);
  // Runs `action` once, on the server's thread, when the next request to
  // `target` has delivered `bytes` bytes of its body; the request then goes
  // on as programmed. For tests that change something mid-transfer.
  void onBodyBytes(std::string_view target, std::uint64_t bytes, std::function<void()> action);
  void clearProgramming();

  // Recording. A request is recorded before its answer is sent.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view target) const;
  std::size_t calls(std::string_view target) const;
  // TCP connections accepted so far.
  std::size_t connections() const { return accepted_; }
  void clearRecords();

 private:
  LoopbackServer(ServerOptions options, Routes routes);
  Status bind();
  void listen();

  using Action = std::variant<CannedAnswer, Fault>;
  struct BodyWatch {
    std::uint64_t bytes = 0;
    std::function<void()> action;
  };
  struct Program {
    std::deque<Action> once;
    std::optional<Action> always;
    std::deque<std::chrono::milliseconds> delays;
    std::optional<BodyWatch> watch;
  };

  void serve(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader* reader);
  std::optional<Action> nextAction(const std::string& path);
  std::chrono::milliseconds nextDelay(const std::string& path);
  std::optional<BodyWatch> takeWatch(const std::string& path);
  void runBuiltIn(Exchange& exchange);
  void misbehave(Exchange& exchange, const Fault& fault);
  void queue(std::string_view target, Action action, bool always);
  void remember(RecordedRequest request);

  std::string name_;
  bool https_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread listener_;
  std::atomic<bool> listenerDone_{false};
  std::atomic<std::size_t> accepted_{0};
  const Routes routes_;

  mutable std::mutex mutex_;  // guards programs_ and records_
  std::map<std::string, Program> programs_;
  std::vector<RecordedRequest> records_;
};

// "/xrpc/NSID" for an NSID, a path unchanged.
std::string targetPath(std::string_view target);

}  // namespace oxel::testing
