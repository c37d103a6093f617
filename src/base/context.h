#pragma once

#include <atomic>
#include <thread>

namespace oxel {

// The command's cancellation context. Cancelling is one-way and sticky. The
// descriptor from waitFd() becomes readable once the context is cancelled, so
// anything that blocks on the network can poll it beside its own sockets and
// stop promptly.
class Context {
 public:
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void cancel() const;
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  int waitFd() const { return fd_; }

 private:
  int fd_ = -1;
  mutable std::atomic<bool> cancelled_{false};
};

// Turns the first SIGINT or SIGTERM into cancellation of a context and absorbs
// any later one. Must be started before any other thread exists, so that every
// thread inherits the blocked signal mask and only the watcher receives them.
class SignalWatcher {
 public:
  explicit SignalWatcher(const Context& context);
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  ~SignalWatcher();

  // Gives both signals their default effect back (success path only).
  void release();
};

}  // namespace oxel
