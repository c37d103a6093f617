#include "base/context.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <sys/eventfd.h>
#include <unistd.h>

namespace oxel {

Context::Context() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) std::abort();  // no descriptors left at start: nothing sensible to do
}

Context::~Context() { close(fd_); }

void Context::cancel() const {
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  std::uint64_t one = 1;
  // The counter stays non-zero: nobody reads it, so the fd stays readable.
  [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
}

namespace {

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

SignalWatcher::SignalWatcher(const Context& context) {
  sigset_t set = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([&context, set] {
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) == 0) context.cancel();
    }
  }).detach();
}

SignalWatcher::~SignalWatcher() = default;

void SignalWatcher::release() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t set = watchedSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace oxel
