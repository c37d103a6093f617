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
// handle, driven by a thread of its own. One multi handle means one
// connection cache: requests to a host that speaks HTTP/2 share a single
// connection, and HTTP/1.1 connections are reused by whichever request comes
// next. A caller hands its easy handle over and sleeps until the transfer has
// ended (or goes on with other work and waits later), so libcurl's callbacks
// (body, headers, progress) and the watches run on the loop's thread;
// everything an easy handle points at is its caller's and stays untouched
// once run() or await() returns.
//
// One driving thread, rather than callers taking turns, keeps what libcurl
// allocates and frees on one thread. With dozens of callers driving in turn,
// glibc's per-thread caches each came to hold some of libcurl's blocks, and
// memory grew with the number of transfers instead of staying with the number
// of callers; and every ended transfer woke every waiting caller.
class TransferLoop {
 public:
  using Clock = std::chrono::steady_clock;
  // Asked now and then, on the loop's thread, while a transfer runs; an error
  // ends the transfer with it (a handshake taking too long, say).
  using Watch = std::function<std::optional<Error>(Clock::time_point now)>;
  // Told a transfer's outcome on the loop's thread as it ends, before anyone
  // waiting for it learns it.
  using Ended = std::function<void(const Result<CURLcode>& outcome)>;

  // One transfer handed to the loop, and its outcome once it has ended.
  struct Job {
    CURL* easy;
    const Context* context;
    Watch watch;
    Ended ended{};
    std::optional<Result<CURLcode>> outcome{};
    std::condition_variable over{};  // outcome was set
  };

  explicit TransferLoop(long maxIdleConnections);
  // Every run() must have returned.
  ~TransferLoop();
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  // Runs `easy` to its end and returns libcurl's result for it. A cancelled
  // context ends it at once with the "interrupted" error.
  Result<CURLcode> run(const Context& context, CURL* easy, Watch watch);

  // Hands `job` to the loop and returns at once: it runs as run()'s would
  // while its caller goes on. Unless this fails, await(job) must be called
  // before the job, its context or its easy handle go away.
  Status begin(Job& job);
  // Waits for `job` to end (at once after its context was cancelled) and
  // returns its outcome.
  Result<CURLcode> await(Job& job);

 private:
  Status startThread();
  // The loop's thread: drives every transfer until the loop is destroyed.
  void serve();
  // Whether there is anything to drive, after waiting for it while idle;
  // false once the loop is being destroyed.
  bool awaitWork();
  void admitPending();
  void collectDone();
  void checkActive();
  void finishJob(CURL* easy, Result<CURLcode> outcome);
  // Tells the job's `ended`, then whoever waits for it.
  void settle(Job& job, Result<CURLcode> outcome);
  void failAll(const Error& error);
  void wait();

  CURLM* multi_;
  std::mutex mutex_;              // guards pending_, stopping_ and the jobs' outcomes
  std::condition_variable work_;  // a job is pending, or the loop is stopping
  std::vector<Job*> pending_;
  bool stopping_ = false;
  std::map<CURL*, Job*> active_;  // the loop thread's alone
  std::thread thread_;            // started by the first run()
};

}  // namespace oxel
