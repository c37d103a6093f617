#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace oxel {

// Runs the transfers of any number of calling threads on one libcurl multi
// handle, driven by one thread of its own. One multi handle means one
// connection cache: requests to a host that speaks HTTP/2 share a single
// connection, and HTTP/1.1 connections are reused by whichever request comes
// next. libcurl's callbacks (body, headers, progress) run on the loop's
// thread, while the caller of run() waits; everything an easy handle points
// at is the caller's and stays untouched by the loop once run() returns.
class TransferLoop {
 public:
  using Clock = std::chrono::steady_clock;
  // Asked now and then, on the loop's thread, while a transfer runs; an error
  // ends the transfer with it (a handshake taking too long, say).
  using Watch = std::function<std::optional<Error>(Clock::time_point now)>;

  explicit TransferLoop(long maxIdleConnections);
  ~TransferLoop();
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  // Runs `easy` to its end and returns libcurl's result for it. A cancelled
  // context ends it at once with the "context canceled" error.
  Result<CURLcode> run(const Context& context, CURL* easy, Watch watch);

 private:
  struct Job {
    CURL* easy;
    const Context* context;
    Watch watch;
    std::optional<Result<CURLcode>> outcome;
  };

  void loop();
  void admitPending();
  void collectDone();
  void checkActive();
  void finishJob(CURL* easy, Result<CURLcode> outcome);
  void failAll(const Error& error);
  void wait();

  CURLM* multi_;
  std::mutex mutex_;  // guards pending_, outcomes and stopping_
  std::condition_variable done_;
  std::vector<Job*> pending_;
  bool stopping_ = false;
  std::thread thread_;            // started with the first transfer
  std::map<CURL*, Job*> active_;  // the loop thread's alone
};

}  // namespace oxel
