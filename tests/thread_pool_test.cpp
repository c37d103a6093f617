#include "base/thread_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace oxel {
namespace {

using namespace std::chrono_literals;

// Tasks that each wait for a gate: the pool runs as many at once as it has
// threads and no more, and the ones beyond wait their turn.
TEST(ThreadPool, RunsAsManyTasksAtOnceAsItHasThreads) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> running{0};
  std::atomic<int> done{0};
  {
    ThreadPool pool(3);
    for (int i = 0; i < 7; ++i) {
      ASSERT_TRUE(pool.post([&] {
        ++running;
        gate.wait();
        ++done;
      }));
    }
    for (int i = 0; i < 500 && running.load() < 3; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(running.load(), 3);
    open.set_value();
    for (int i = 0; i < 500 && done.load() < 7; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done.load(), 7);
  }
}

// A long run of tasks reuses the same few threads instead of a thread each.
TEST(ThreadPool, KeepsItsThreadsForTaskAfterTask) {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> done{0};
  {
    ThreadPool pool(2);
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(pool.post([&] {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
        ++done;
      }));
    }
    for (int i = 0; i < 500 && done.load() < 200; ++i) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(done.load(), 200);
  EXPECT_LE(threads.size(), 2u);
}

// Ending the pool waits for the task running and drops those not started,
// which must not run against what the owner is about to destroy.
TEST(ThreadPool, EndingWaitsForTheRunningTaskAndDropsTheQueued) {
  std::promise<void> started;
  std::atomic<bool> firstFinished{false};
  std::atomic<int> laterRan{0};
  {
    ThreadPool pool(1);
    ASSERT_TRUE(pool.post([&] {
      started.set_value();
      std::this_thread::sleep_for(100ms);
      firstFinished = true;
    }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.post([&] { ++laterRan; }));
    started.get_future().wait();
  }
  EXPECT_TRUE(firstFinished.load());
  EXPECT_EQ(laterRan.load(), 0);
}

}  // namespace
}  // namespace oxel
