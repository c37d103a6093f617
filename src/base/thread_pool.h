#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace oxel {

// Up to a fixed number of threads that run short tasks in the order given,
// started as the tasks need them and kept until the pool ends: a batch of a
// hundred thousand entries starts as many threads as it runs entries at
// once, not a thread for each entry.
class ThreadPool {
 public:
  explicit ThreadPool(int maxThreads);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Drops the tasks not yet started and waits for those running.
  ~ThreadPool();

  // Queues `task`; false when the pool has no thread to run it and none can
  // be started, so that the caller runs it some other way.
  bool post(std::function<void()> task);

 private:
  void work(const std::stop_token& stop);

  const int maxThreads_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> tasks_;
  int idle_ = 0;
  std::vector<std::jthread> threads_;  // last: they stop before the rest goes
};

}  // namespace oxel
