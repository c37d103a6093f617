#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "base/error.h"

namespace oxel {

Context::Context() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), setupErrno_(fd_ < 0 ? errno : 0) {}

Context::Context(const Context* parent) : Context() {
  parent_ = parent;
  std::lock_guard lock(parent_->childrenMutex_);
  parent_->children_.push_back(this);
  if (parent_->cancelled()) cancel();
}

Context::~Context() {
  if (parent_ != nullptr) {
    std::lock_guard lock(parent_->childrenMutex_);
    std::erase(parent_->children_, this);
  }
  if (fd_ >= 0) close(fd_);
}

Status Context::usable() const {
  if (fd_ < 0) return fail(errnoError("making a cancellation context", setupErrno_));
  return {};
}

void Context::cancel() const {
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  std::uint64_t one = 1;
  // The counter stays non-zero: nobody reads it, so the fd stays readable.
  if (fd_ >= 0) {
    [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
  }
  std::lock_guard lock(childrenMutex_);
  for (const Context* child : children_) child->cancel();
}

void Context::runSignalCleanups() const {
  std::lock_guard lock(cleanupsMutex_);
  for (const SignalCleanup* cleanup : cleanups_) cleanup->action_();
}

Error canceledError() {
  return Error("interrupted", kCanceled);
}

SignalCleanup::SignalCleanup(const Context& context, std::function<void()> action)
    : context_(context), action_(std::move(action)) {
  std::lock_guard lock(context_.cleanupsMutex_);
  context_.cleanups_.push_back(this);
}

SignalCleanup::~SignalCleanup() {
  std::lock_guard lock(context_.cleanupsMutex_);
  std::erase(context_.cleanups_, this);
}

namespace {

// The signals a user or another program sends to end a process, beside
// SIGINT and SIGTERM. Crash signals are left to their default: they come from
// a fault of this process, which must not be papered over.
constexpr int kEndingSignals[] = {SIGHUP,  SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM, SIGVTALRM,
                                  SIGPROF, SIGXCPU, SIGSTKFLT, SIGIO,   SIGPWR};

bool isCancelling(int signal) {
  return signal == SIGINT || signal == SIGTERM;
}

bool startedIgnored(int signal) {
  struct sigaction current{};
  return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void addIfHeeded(sigset_t& set, int signal) {
  if (!startedIgnored(signal)) sigaddset(&set, signal);
}

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  for (int signal : kEndingSignals) addIfHeeded(set, signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) addIfHeeded(set, signal);
  return set;
}

// Lets `signal` take its default effect, which ends the process, from this
// thread, the only one that does not block it then.
[[noreturn]] void endBy(int signal) {
  static_cast<void>(std::signal(signal, SIG_DFL));
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  static_cast<void>(raise(signal));
  std::abort();  // a signal whose default is not to end the process is never watched
}

}  // namespace

SignalWatcher::SignalWatcher(const Context& context) {
  sigset_t set = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([&context, set] {
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      if (isCancelling(signal)) {
        context.cancel();
        continue;
      }
      context.runSignalCleanups();
      endBy(signal);
    }
  }).detach();
}

void SignalWatcher::release() {
  static_cast<void>(std::signal(SIGINT, SIG_DFL));
  static_cast<void>(std::signal(SIGTERM, SIG_DFL));
  sigset_t set = watchedSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace oxel
