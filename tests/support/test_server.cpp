/*
 * Runs an httplib server on a loopback port and answers from what the test has programmed. One
 * handler serves the registered methods: it copies the request, numbers its connection, lets
 * respond record it and pick an answer, sits out any delay in wait, and then fills the response.
 * mutex_ guards the programmed answers, the recorded requests, the connection numbers and
 * stopping_, which handler threads share with the test. changed_ signals both a new request and
 * the shutdown.
 */
#include "test_server.h"

#include <httplib.h>

#include <stdexcept>

#include "base/ascii.h"

namespace oxel::testing {

std::string ReceivedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringAsciiCase(key, name)) return value;
  }
  return {};
}

bool ReceivedRequest::hasHeader(std::string_view name) const {
  for (const auto& field : headers) {
    if (equalsIgnoringAsciiCase(field.first, name)) return true;
  }
  return false;
}

TestServer::TestServer() : https_(false), server_(std::make_unique<httplib::Server>()) { start(); }

TestServer::TestServer(const TestCertificate& certificate)
    : https_(true),
      server_(std::make_unique<httplib::SSLServer>(certificate.certFile.c_str(), certificate.keyFile.c_str())) {
  if (!server_->is_valid()) throw std::runtime_error("TestServer: bad certificate files");
  start();
}

void TestServer::start() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    ReceivedRequest received;
    received.method = req.method;
    received.target = req.target;
    std::size_t question = req.target.find('?');
    // Without a "?" question is npos, and substr then takes the whole target.
    received.path = req.target.substr(0, question);
    if (question != std::string::npos) received.query = req.target.substr(question + 1);
    received.headers.assign(req.headers.begin(), req.headers.end());
    received.body = req.body;
    {
      std::lock_guard lock(mutex_);
      std::string peer = req.remote_addr + ":" + std::to_string(req.remote_port);
      // The new number is computed before the insertion: the first peer finds an empty map and
      // gets 1, the next new one gets 2, and a known peer keeps its number.
      auto [it, fresh] = connections_.try_emplace(peer, static_cast<int>(connections_.size()) + 1);
      received.connection = it->second;
    }
    Answer answer = respond(std::move(received));
    wait(answer);
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    if (answer.contentType.empty()) {
      // Writing body directly adds no Content-Type, which set_content would do.
      res.body = answer.body;
    } else {
      res.set_content(answer.body, answer.contentType.c_str());
    }
  };
  const std::string any = ".*";
  server_->Get(any, handler);
  server_->Post(any, handler);
  server_->Put(any, handler);
  server_->Patch(any, handler);
  server_->Delete(any, handler);
  server_->Options(any, handler);
  server_->set_keep_alive_max_count(1000);
  // A stopping server waits this long for each idle kept-alive connection
  // that a client still holds.
  server_->set_keep_alive_timeout(1);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("TestServer: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Stopping a server that has not started listening yet would leave the
  // thread listening for good.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(mutex_);
    // This must come before the join: a handler held in wait by a hanging answer leaves only when
    // stopping_ is set, and the listening thread does not finish while a handler is still running.
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  thread_.join();
}

std::string TestServer::url() const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void TestServer::answer(const std::string& path, Answer answer) {
  // The parameter hides the member functions of the same name, hence the explicit this.
  this->answer(path, [answer](const ReceivedRequest&) { return answer; });
}

void TestServer::answer(const std::string& path, Responder responder) {
  std::lock_guard lock(mutex_);
  responders_[path] = std::move(responder);
}

void TestServer::answerOnce(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  queued_[path].push_back(std::move(answer));
}

Answer TestServer::respond(ReceivedRequest request) {
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    changed_.notify_all();
    // Each queued answer is used up by one request: with two queued, the third request to the path
    // falls through to the responder, or to 404 if there is none.
    if (auto queue = queued_.find(request.path); queue != queued_.end() && !queue->second.empty()) {
      Answer next = std::move(queue->second.front());
      queue->second.pop_front();
      return next;
    }
    auto it = responders_.find(request.path);
    if (it == responders_.end()) return Answer{.status = 404, .contentType = ""};
    // The responder is copied so that it can run after the lock is released; it may then call
    // requests() or answer() on this server without deadlocking.
    responder = it->second;
  }
  return responder(request);
}

void TestServer::wait(const Answer& answer) {
  std::unique_lock lock(mutex_);
  if (answer.hang) {
    // Waiting releases the mutex, so other requests are still served while this one hangs.
    changed_.wait(lock, [this] { return stopping_; });
  } else if (answer.delay.count() > 0) {
    changed_.wait_for(lock, answer.delay, [this] { return stopping_; });
  }
}

std::vector<ReceivedRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t TestServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

bool TestServer::waitForRequests(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= count; });
}

}  // namespace oxel::testing
