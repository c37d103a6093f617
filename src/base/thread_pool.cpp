/*
 * Runs posted tasks on threads that are started on demand and share one queue. post() appends a
 * task and wakes a worker; work() takes from the front and gives up the lock while the task runs.
 * The destructor empties the queue and requests a stop, and the threads then join as the members
 * are destroyed.
 */
#include "base/thread_pool.h"

#include <iterator>
#include <system_error>
#include <utility>

namespace oxel {

ThreadPool::ThreadPool(int maxThreads) : maxThreads_(maxThreads) {}

ThreadPool::~ThreadPool() {
  std::lock_guard lock(mutex_);
  tasks_.clear();
  for (std::jthread& thread : threads_) thread.request_stop();
}

bool ThreadPool::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  // Queued tasks already claim idle threads: with two idle and two queued, 2 >= 2 starts another
  // if the limit allows.
  if (std::ssize(tasks_) >= idle_ && std::ssize(threads_) < maxThreads_) {
    try {
      threads_.emplace_back([this](const std::stop_token& stop) { work(stop); });
    } catch (const std::system_error&) {
      if (threads_.empty()) return false;  // the threads there are take it in turn
    }
  }
  if (threads_.empty()) return false;
  tasks_.push_back(std::move(task));
  ready_.notify_one();
  return true;
}

void ThreadPool::work(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool woken = ready_.wait(lock, stop, [this] { return !tasks_.empty(); });
    --idle_;
    if (!woken) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace oxel
