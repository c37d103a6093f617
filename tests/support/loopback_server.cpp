/*
 * Runs an HTTP or HTTPS server on the loopback address whose answers a test can replace, delay or
 * break per path, and records what arrived. httplib hands requests to serve(), which wraps each in
 * an Exchange, applies the path's programmed delay and body watch, then picks a canned answer, a
 * fault or a built-in route. The Exchange hashes, counts and keeps the body as it streams, and its
 * record is stored before the answer goes out. Test threads and connection threads share the
 * programs and records under one mutex, which is not held while a request sleeps, streams or is
 * answered.
 */
#include "loopback_server.h"

#include <fmt/format.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <utility>

#include "connections.h"
#include "json_fields.h"

namespace oxel::testing {
namespace {

constexpr const char* kLoopback = "127.0.0.1";

// httplib adds these to every request's headers; they were never sent.
bool isSyntheticHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// Waits until the peer hangs up (or the server shuts the socket down on stop).
void stallUntilHangUp(int fd) {
  // Input is not asked for, so unread body bytes do not end the wait. The kernel reports POLLHUP
  // and POLLERR unasked.
  pollfd watch{fd, POLLRDHUP, 0};
  while (poll(&watch, 1, -1) < 0 && errno == EINTR) {
  }
}

// Makes the coming close reset the connection, as a server's close does when
// a request body is left unread. A graceful close instead leaves a client
// still sending facing a window that never opens again, until the kernel
// drops the orphaned socket a minute later.
void resetOnClose(int fd) {
  linger abortive{.l_onoff = 1, .l_linger = 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

// A peer that hangs up while we write must cost an EPIPE, not the process.
// Connection threads are started by the listener and inherit this mask.
void blockBrokenPipeSignal() {
  // The mask belongs to the calling thread, so this has to run inside the listener thread. Called
  // from start(), it would change the test's own thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// An answer whose body never ends, written past the HTTP library straight
// to the connection (plain HTTP only), until the client hangs up.
void floodUntilHangUp(int fd) {
  // The first chunk's size, 8, is the length of {"pad":" and opens a JSON string that is never
  // closed, so no prefix of the body is complete JSON.
  constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
      "8\r\n{\"pad\":\"\r\n";
  // 65536 is 10000 in hex, so each chunk is 7 bytes of size line, 65536 bytes of data and a
  // closing CRLF, 65545 in all.
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 65536, std::string(65536, 'x'));
  std::string_view pending = kHead;
  for (;;) {
    ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // send may take less than it was given. The next chunk starts once the last is fully out, or
    // the chunk sizes would no longer match the data.
    pending.remove_prefix(static_cast<std::size_t>(n));
    if (pending.empty()) pending = chunk;
  }
}

// Unusable certificate files do not fail here: the SSLServer is built all the same, and bind()
// finds out through is_valid().
std::unique_ptr<httplib::Server> newServer(const TestCertificate* certificate) {
  if (certificate == nullptr) return std::make_unique<httplib::Server>();
  return std::make_unique<httplib::SSLServer>(certificate->certFile.c_str(), certificate->keyFile.c_str());
}

}  // namespace

// Programs, routes and record lookups all pass their targets through here, so they meet on the
// same key. They are compared with the request's path, so a target must carry no query.
std::string targetPath(std::string_view target) {
  if (target.starts_with("/")) return std::string(target);
  return "/xrpc/" + std::string(target);
}

// ---- CannedAnswer ----

CannedAnswer CannedAnswer::json(int status, const nlohmann::json& body) {
  return jsonText(status, toJson(body));
}

CannedAnswer CannedAnswer::xrpcError(int status, std::string_view name, std::string_view message) {
  return json(status, {{"error", name}, {"message", message}});
}

// The other factories that carry a body end here. The header is left out for an empty type, which
// redirect() relies on to send Location alone.
CannedAnswer CannedAnswer::text(int status, std::string_view contentType, std::string body) {
  CannedAnswer answer{status, {}, std::move(body)};
  if (!contentType.empty()) answer.headers.emplace("Content-Type", contentType);
  return answer;
}

CannedAnswer CannedAnswer::jsonText(int status, std::string body) {
  return text(status, "application/json", std::move(body));
}

CannedAnswer CannedAnswer::redirect(int status, std::string location) {
  return text(status, "", "").withHeader("Location", std::move(location));
}

// Headers can hold a name more than once, so this adds a value beside an existing one and does not
// replace it.
CannedAnswer& CannedAnswer::withHeader(std::string name, std::string value) {
  headers.emplace(std::move(name), std::move(value));
  return *this;
}

// ---- RecordedRequest ----

std::string RecordedRequest::header(const std::string& name) const {
  // An absent header and one sent empty both give ""; hasHeader() tells them apart.
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::vector<std::string> RecordedRequest::paramValues(const std::string& name) const {
  std::vector<std::string> values;
  auto [first, last] = params.equal_range(name);
  for (auto it = first; it != last; ++it) values.push_back(it->second);
  return values;
}

nlohmann::json RecordedRequest::json() const {
  // The false turns parse errors into a discarded value instead of an exception. A body over the
  // keep limit was cleared, so it comes back discarded too, however valid it was; bodyKept shows
  // that case.
  return nlohmann::json::parse(body, nullptr, false);
}

// ---- Exchange ----

Exchange::Exchange(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader* reader)
    : request_(request), response_(response), reader_(reader) {}

// GET and OPTIONS are registered without a reader, so reader_ is null for them and a body they
// carry is not read.
bool Exchange::hasBody() const {
  // A request with neither header has no body; httplib would wait for one.
  return reader_ != nullptr && (request_.has_header("Content-Length") || request_.has_header("Transfer-Encoding"));
}

// A second call returns false at once, even if the first took the whole body. That lets serve()
// drain after a route without knowing whether the route has read it.
bool Exchange::streamBody(const std::function<bool(std::string_view)>& sink) {
  if (bodyRead_) return false;
  bodyRead_ = true;
  if (!hasBody()) return true;
  bool sinkStopped = false;
  bool complete = (*reader_)([&](const char* data, std::size_t length) {
    std::string_view piece(data, length);
    bodyHash_.update(piece);
    bodySize_ += length;
    // The check follows the count, so a watch at 100 with pieces of 64 bytes fires at 128. Taking
    // the action out before running it keeps later pieces from firing it again.
    if (bodyWatch_ && bodySize_ >= watchedBytes_) std::exchange(bodyWatch_, nullptr)();
    // The record keeps the whole body or none of it. Two pieces of 700000 bytes pass the limit of
    // 1048576 at the second, and the first is then discarded as well; hash and size go on
    // counting.
    if (bodyKept_ && bodySize_ <= RecordedRequest::kKeptBodyLimit) {
      keptBody_.append(piece);
    } else {
      bodyKept_ = false;
      keptBody_.clear();
    }
    // The piece on which the sink stops has already been hashed and counted, so the record
    // includes it.
    sinkStopped = !sink(piece);
    return !sinkStopped;
  });
  bodyComplete_ = complete && !sinkStopped;
  return bodyComplete_;
}

// Collects its own copy, so the keep limit does not apply. A body cut short is not parsed: the
// "12" of an interrupted "123" would otherwise pass for a number.
nlohmann::json Exchange::jsonBody() {
  std::string body;
  if (!streamBody([&](std::string_view piece) {
        body.append(piece);
        return true;
      })) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return nlohmann::json::parse(body, nullptr, false);
}

// Marking the body as read makes later reads return at once. The record then shows it as
// incomplete, unless the request had none.
void Exchange::abandonBody() {
  if (bodyRead_) return;
  bodyRead_ = true;
  bodyComplete_ = !hasBody();
}

// Has to be set before the body is streamed; serve() does so before a route or fault can read.
void Exchange::watchBody(std::uint64_t bytes, std::function<void()> action) {
  watchedBytes_ = bytes;
  bodyWatch_ = std::move(action);
}

void Exchange::drainBody() {
  streamBody([](std::string_view) { return true; });
}

// The scheme is matched exactly, including case and the single space: "Bearer abc" gives "abc",
// while "bearer abc" gives nullopt.
std::optional<std::string> Exchange::bearerToken() const {
  std::string value = request_.get_header_value("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!value.starts_with(kScheme)) return std::nullopt;
  return value.substr(kScheme.size());
}

void Exchange::replyJson(int status, const nlohmann::json& body) {
  reply(CannedAnswer::json(status, body));
}

void Exchange::replyError(const XrpcError& error) {
  reply(CannedAnswer::xrpcError(error.status, error.name, error.message));
}

void Exchange::reply(const CannedAnswer& answer) {
  response_.status = answer.status;
  std::optional<std::string> contentType;
  for (const auto& [name, value] : answer.headers) {
    // Content-Type is held back because set_content sets that header itself; copying it too would
    // send it twice.
    if (strcasecmp(name.c_str(), "Content-Type") == 0) {
      contentType = value;
    } else {
      response_.headers.emplace(name, value);
    }
  }
  if (contentType) {
    response_.set_content(answer.body, *contentType);
  } else {
    response_.body = answer.body;
  }
}

// Moves the kept body out and finishes the hash, so it must come after the last read of the body.
RecordedRequest Exchange::takeRecord() {
  RecordedRequest record;
  record.method = request_.method;
  record.target = request_.target;
  record.path = request_.path;
  std::size_t question = request_.target.find('?');
  if (question != std::string::npos) record.query = request_.target.substr(question + 1);
  record.params = request_.params;
  for (const auto& [name, value] : request_.headers) {
    if (!isSyntheticHeader(name)) record.headers.emplace(name, value);
  }
  record.body = std::move(keptBody_);
  record.bodyKept = bodyKept_;
  record.bodyComplete = bodyComplete_;
  record.bodySize = bodySize_;
  record.bodySha256 = hexLower(bodyHash_.finish());
  record.arrived = arrived_;
  // The time of arrival is set when the Exchange is built, before any programmed delay, so the
  // span between the two includes that delay. For a fault it ends before the misbehaviour starts.
  record.answered = std::chrono::steady_clock::now();
  return record;
}

// Adding the same method and target again replaces the earlier handler.
Routes& Routes::add(std::string method, std::string_view target, Route handler) {
  byPath[{std::move(method), targetPath(target)}] = std::move(handler);
  return *this;
}

Routes& Routes::fallback(std::string method, Route handler) {
  byMethod[std::move(method)] = std::move(handler);
  return *this;
}

// ---- LoopbackServer ----

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(ServerOptions options, Routes routes) {
  // The constructor is private, so make_unique cannot reach it. If bind() fails, the destructor's
  // stop() finds no listener thread and returns.
  std::unique_ptr<LoopbackServer> server(new LoopbackServer(std::move(options), std::move(routes)));
  if (Status bound = server->bind(); !bound) return fail(bound.error());
  server->listen();
  return server;
}

LoopbackServer::LoopbackServer(ServerOptions options, Routes routes)
    : name_(std::move(options.name)),
      https_(options.certificate != nullptr),
      server_(newServer(options.certificate)),
      port_(options.port),
      routes_(std::move(routes)) {
  // Runs when httplib starts listening, after bind() has replaced a port of 0 with the real one.
  server_->new_task_queue = [this] { return new ConnectionThreads(port_, accepted_); };
  // Idle keep-alive connections are hung up on at stop(); this only bounds
  // how long a client that vanished without closing keeps a thread.
  server_->set_keep_alive_timeout(5);
  // Clients may reuse one connection for a whole batch; counting connections
  // should show theirs, not an arbitrary cap of ours.
  server_->set_keep_alive_max_count(10000);
  // httplib writes an answer's head and body apart; with Nagle's algorithm the
  // body would wait for the client's delayed acknowledgement, some 40 ms per
  // request on a reused connection.
  server_->set_tcp_nodelay(true);
  auto plain = [this](const httplib::Request& request, httplib::Response& response) {
    serve(request, response, nullptr);
  };
  auto withBody = [this](const httplib::Request& request, httplib::Response& response,
                         const httplib::ContentReader& reader) { serve(request, response, &reader); };
  // One pattern takes every path, so the choice of answer is left to serve(). httplib sends HEAD
  // to the GET handler as well, with the method still reading "HEAD".
  server_->Get(".*", plain);
  server_->Options(".*", plain);
  server_->Post(".*", withBody);
  server_->Put(".*", withBody);
  server_->Patch(".*", withBody);
  server_->Delete(".*", withBody);
}

// Connection threads use the routes, programs and records, so they must have ended before those
// members are destroyed.
LoopbackServer::~LoopbackServer() {
  stop();
}

Status LoopbackServer::bind() {
  if (!server_->is_valid()) return fail(fmt::format("{}: the certificate files cannot be used", name_));
  if (port_ == 0) {
    port_ = server_->bind_to_any_port(kLoopback);
  } else if (!server_->bind_to_port(kLoopback, port_)) {
    return fail(fmt::format("{}: could not bind port {} on {}", name_, port_, kLoopback));
  }
  // bind_to_any_port reports failure as a negative port.
  if (port_ <= 0) return fail(fmt::format("{}: could not bind a port on {}", name_, kLoopback));
  widenListenQueue(port_);
  return {};
}

void LoopbackServer::listen() {
  listener_ = std::thread([this] {
    blockBrokenPipeSignal();
    server_->listen_after_bind();
    // Also set when listening fails at once; without it the wait below would never end.
    listenerDone_ = true;
  });
  // httplib's stop() does nothing until the listener runs; wait for it, so
  // that a stop() right after start() cannot be lost.
  while (!server_->is_running() && !listenerDone_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::stop() {
  // Covers a second call as well as a server that never got as far as listening.
  if (!listener_.joinable()) return;
  server_->stop();
  listener_.join();
}

std::string LoopbackServer::url() const {
  return fmt::format("{}://{}:{}", https_ ? "https" : "http", kLoopback, port_);
}

// One-shot actions line up, while a standing one replaces the standing one before it. Delays and a
// body watch on the same target stay as they are.
void LoopbackServer::queue(std::string_view target, Action action, bool always) {
  std::lock_guard lock(mutex_);
  Program& program = programs_[targetPath(target)];
  if (always) {
    program.always = std::move(action);
  } else {
    program.once.push_back(std::move(action));
  }
}

void LoopbackServer::answerOnce(std::string_view target, CannedAnswer answer) {
  queue(target, std::move(answer), false);
}
void LoopbackServer::answerAlways(std::string_view target, CannedAnswer answer) {
  queue(target, std::move(answer), true);
}
void LoopbackServer::faultOnce(std::string_view target, Fault fault) {
  queue(target, fault, false);
}
void LoopbackServer::faultAlways(std::string_view target, Fault fault) {
  queue(target, fault, true);
}

void LoopbackServer::onBodyBytes(std::string_view target, std::uint64_t bytes, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  programs_[targetPath(target)].watch = BodyWatch{bytes, std::move(action)};
}

void LoopbackServer::delayAnswers(std::string_view target, std::vector<std::chrono::milliseconds> delays) {
  std::lock_guard lock(mutex_);
  Program& program = programs_[targetPath(target)];
  // Replaces whatever delays were still waiting, so an empty list cancels them.
  program.delays.assign(delays.begin(), delays.end());
}

std::chrono::milliseconds LoopbackServer::nextDelay(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = programs_.find(path);
  if (it == programs_.end() || it->second.delays.empty()) return std::chrono::milliseconds(0);
  std::chrono::milliseconds delay = it->second.delays.front();
  it->second.delays.pop_front();
  return delay;
}

void LoopbackServer::clearProgramming() {
  std::lock_guard lock(mutex_);
  programs_.clear();
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  // Hands out a copy made under the lock, so a test can go through it while more requests arrive.
  return records_;
}

std::vector<RecordedRequest> LoopbackServer::requests(std::string_view target) const {
  std::string path = targetPath(target);
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> matching;
  for (const RecordedRequest& record : records_) {
    if (record.path == path) matching.push_back(record);
  }
  return matching;
}

std::size_t LoopbackServer::calls(std::string_view target) const {
  std::string path = targetPath(target);
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(records_.begin(), records_.end(), [&](const RecordedRequest& r) { return r.path == path; }));
}

void LoopbackServer::clearRecords() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

void LoopbackServer::remember(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(request));
}

std::optional<LoopbackServer::Action> LoopbackServer::nextAction(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = programs_.find(path);
  if (it == programs_.end()) return std::nullopt;
  Program& program = it->second;
  // The standing action is copied and stays for later requests. With A and B queued once and C
  // standing, four requests get A, B, C and C.
  if (program.once.empty()) return program.always;
  Action action = std::move(program.once.front());
  program.once.pop_front();
  return action;
}

std::optional<LoopbackServer::BodyWatch> LoopbackServer::takeWatch(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = programs_.find(path);
  if (it == programs_.end()) return std::nullopt;
  // Taking the watch out ties it to this one request, even if its body ends before the threshold.
  return std::exchange(it->second.watch, std::nullopt);
}

void LoopbackServer::serve(const httplib::Request& request, httplib::Response& response,
                           const httplib::ContentReader* reader) {
  Exchange exchange(request, response, reader);
  // The delay is taken on arrival but the action only after the sleep. With delays of 100 ms and 0
  // and answers A and B queued, a second request arriving within those 100 ms takes A and the
  // first gets B.
  std::this_thread::sleep_for(nextDelay(request.path));
  if (std::optional<BodyWatch> watch = takeWatch(request.path))
    exchange.watchBody(watch->bytes, std::move(watch->action));
  std::optional<Action> action = nextAction(request.path);
  if (action && std::holds_alternative<Fault>(*action)) {
    // misbehave() stores the record itself, before it blocks, hence the return ahead of
    // remember().
    misbehave(exchange, std::get<Fault>(*action));
    return;
  }
  if (action) {
    exchange.drainBody();
    exchange.reply(std::get<CannedAnswer>(*action));
  } else {
    runBuiltIn(exchange);
    exchange.drainBody();
  }
  // httplib sends the answer after this handler returns, so a client that has its answer can
  // already find the request in the records.
  remember(exchange.takeRecord());
}

void LoopbackServer::runBuiltIn(Exchange& exchange) {
  const httplib::Request& request = exchange.request();
  if (auto it = routes_.byPath.find({request.method, request.path}); it != routes_.byPath.end())
    return it->second(exchange);
  // A fallback for the method comes before the search for other methods, so with one in place a
  // known path asked with that method does not give 405.
  if (auto it = routes_.byMethod.find(request.method); it != routes_.byMethod.end()) return it->second(exchange);
  // Names the first method in map order: a path with GET and POST routes, asked with PUT, answers
  // that it wants GET.
  for (const auto& [key, handler] : routes_.byPath) {
    if (key.second == request.path) {
      return exchange.replyError({405, "InvalidRequest", fmt::format("{} wants {}", request.path, key.first)});
    }
  }
  exchange.replyError({404, "MethodNotImplemented", fmt::format("no method at {}", request.path)});
}

void LoopbackServer::misbehave(Exchange& exchange, const Fault& fault) {
  std::uint64_t taken = 0;
  // An unset limit does not equal 0 and goes on to read the whole body. Zero needs its own branch
  // because the sink runs only after a piece has been read.
  if (fault.afterBodyBytes == std::uint64_t{0}) {
    exchange.abandonBody();
  } else {
    exchange.streamBody([&](std::string_view piece) {
      taken += piece.size();
      // The limit is checked per piece, so with 1000 asked for and pieces of 600 bytes, 1200 are
      // taken.
      return !fault.afterBodyBytes || taken < *fault.afterBodyBytes;
    });
  }
  // Recorded first, because a stall or flood can last until the client hangs up, and a test may
  // look at the records meanwhile.
  remember(exchange.takeRecord());
  // The handler is not given its socket, so the descriptor is looked up by the server's port and
  // the client's.
  int fd = findConnection(port_, exchange.request().remote_port);
  if (fd < 0) {
    exchange.replyError({500, "SandboxError", "could not find the connection to misbehave on"});
    return;
  }
  if (fault.kind == Fault::Kind::Stall) stallUntilHangUp(fd);
  if (fault.kind == Fault::Kind::Flood) floodUntilHangUp(fd);
  // This only sets an option; the reset comes when the socket is closed. The shutdown below
  // follows every kind of fault and keeps the response httplib writes after this handler from
  // reaching the client.
  if (fault.kind == Fault::Kind::Disconnect) resetOnClose(fd);
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace oxel::testing
