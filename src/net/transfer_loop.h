#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace oxel {

// Runs the transfers of any number of calling threads on one libcurl multi
// handle. One multi handle means one connection cache: requests to a host
// that speaks HTTP/2 share a single connection, and HTTP/1.1 connections are
// reused by whichever request comes next. The callers take turns driving
// it: whoever finds nobody driving drives every transfer until its own is
// done, then hands over to a caller still waiting, so a lone caller runs its
// transfers on its own thread with no hand-off at all. libcurl's callbacks
// (body, headers, progress) therefore run on whichever caller drives;
// everything an easy handle points at is its caller's and stays untouched
// once run() returns.
class TransferLoop {
 public:
  using Clock = std::chrono::steady_clock;
  // Asked now and then, on the driving thread, while a transfer runs; an error
  // ends the transfer with it (a handshake taking too long, say).
  using Watch = std::function<std::optional<Error>(Clock::time_point now)>;

  explicit TransferLoop(long maxIdleConnections);
  ~TransferLoop();
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  // Runs `easy` to its end and returns libcurl's result for it. A cancelled
  // context ends it at once with the "interrupted" error.
  Result<CURLcode> run(const Context& context, CURL* easy, Watch watch);

 private:
  struct Job {
    CURL* easy;
    const Context* context;
    Watch watch;
    std::optional<Result<CURLcode>> outcome;
  };

  // Drives every transfer until `mine` has its outcome.
  void drive(const Job& mine);
  void admitPending();
  void collectDone();
  void checkActive();
  void finishJob(CURL* easy, Result<CURLcode> outcome);
  void failAll(const Error& error);
  void wait();

  CURLM* multi_;
  std::mutex mutex_;              // guards pending_, driving_ and the jobs' outcomes
  std::condition_variable turn_;  // an outcome was set, or the driver left
  std::vector<Job*> pending_;
  bool driving_ = false;
  std::map<CURL*, Job*> active_;  // the driver's alone
};

}  // namespace oxel
