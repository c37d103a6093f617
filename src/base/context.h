#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "base/error.h"

namespace oxel {

class SignalCleanup;

// The command's cancellation context. Cancelling is one-way and sticky. The
// descriptor from waitFd() becomes readable once the context is cancelled, so
// anything that blocks, on the network or on input, can poll it beside its
// own descriptors and stop promptly.
class Context {
 public:
  Context();
  // A context cancelled along with `parent`, or on its own without touching
  // the parent: one part of a command can be stopped while the rest goes on.
  // The parent must outlive it.
  explicit Context(const Context* parent);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Fails (kOutOfDescriptors, as a rule) when the context got no
  // descriptor to wait on: such a context cannot stop anything promptly and
  // must not be used for any wait.
  Status usable() const;

  void cancel() const;
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  int waitFd() const { return fd_; }

  // Runs the cleanups registered now, for a signal that is about to end the
  // process.
  void runSignalCleanups() const;

 private:
  friend class SignalCleanup;

  int fd_ = -1;
  int setupErrno_ = 0;
  const Context* parent_ = nullptr;
  mutable std::atomic<bool> cancelled_{false};
  mutable std::mutex childrenMutex_;
  mutable std::vector<const Context*> children_;
  mutable std::mutex cleanupsMutex_;
  mutable std::vector<const SignalCleanup*> cleanups_;
};

// The error of anything stopped by a cancelled context: "interrupted".
Error canceledError();

// Something to put back before a signal ends the process, such as a
// terminal's settings: while the object lives, the signal watcher runs the
// action on its own thread before letting such a signal take effect.
class SignalCleanup {
 public:
  SignalCleanup(const Context& context, std::function<void()> action);
  SignalCleanup(const SignalCleanup&) = delete;
  SignalCleanup& operator=(const SignalCleanup&) = delete;
  ~SignalCleanup();

 private:
  friend class Context;

  const Context& context_;
  std::function<void()> action_;
};

// Owns the process's asynchronous signals from start to end. The first
// SIGINT or SIGTERM cancels a context and any later one is absorbed. Any
// other signal that ends a process by default (SIGHUP, SIGQUIT, SIGUSR1, ...)
// still ends it, but only after the context's signal cleanups have run; one
// that the process was started with ignored stays ignored. Must be started
// before any other thread exists, so that every thread inherits the blocked
// signal mask and only the watcher receives them.
class SignalWatcher {
 public:
  explicit SignalWatcher(const Context& context);
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  ~SignalWatcher() = default;

  // Gives every watched signal its default effect back (success path only).
  void release();
};

}  // namespace oxel
