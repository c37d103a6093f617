#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "test_ca.h"

namespace httplib {
class Server;
}

namespace oxel::testing {

// One request as the server received it.
struct ReceivedRequest {
  std::string method;
  std::string target;  // the request line's target, exactly as sent
  std::string path;   // as sent, without the query
  std::string query;  // as sent, after "?"; empty without one
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;                                          // after any chunked coding is undone
  int connection = 0;  // which TCP connection it came on, counted from 1

  // The first value of a header (any letter case), or "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// What the server answers to one request.
struct Answer {
  int status = 200;
  std::string body{};
  std::string contentType = "application/json";  // empty: no Content-Type
  std::vector<std::pair<std::string, std::string>> headers{};
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool hang = false;                   // never answer (until the server stops)

  static Answer json(int status, std::string body) { return {.status = status, .body = std::move(body)}; }
  static Answer redirect(int status, std::string location) {
    return {.status = status, .contentType = "", .headers = {{"Location", std::move(location)}}};
  }
  static Answer never() { return {.hang = true}; }
};

// An HTTP or HTTPS server on 127.0.0.1 (any free port) in its own threads,
// answering as the test programs it, per path. It records every request and
// counts the TCP connections it accepted.
class TestServer {
 public:
  using Responder = std::function<Answer(const ReceivedRequest&)>;

  TestServer();                                              // HTTP
  explicit TestServer(const TestCertificate& certificate);  // HTTPS
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https).
  std::string url() const;

  // Every request to `path` (any method) gets this answer...
  void answer(const std::string& path, Answer answer);
  void answer(const std::string& path, Responder responder);
  // ...except that answers queued here come first, one request each.
  void answerOnce(const std::string& path, Answer answer);
  // Unprogrammed paths answer 404 with an empty body.

  std::vector<ReceivedRequest> requests() const;
  std::size_t connections() const;
  // Blocks until at least `count` requests arrived (or ten seconds passed).
  bool waitForRequests(std::size_t count) const;

 private:
  void start();
  Answer respond(ReceivedRequest request);
  void wait(const Answer& answer);

  bool https_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, Responder> responders_;
  std::map<std::string, std::deque<Answer>> queued_;
  std::vector<ReceivedRequest> requests_;
  std::map<std::string, int> connections_;  // "address:port" of the peer -> number
};

}  // namespace oxel::testing
