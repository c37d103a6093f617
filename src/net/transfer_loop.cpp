/*
 * Drives the libcurl transfers of many calling threads from one background thread. begin() queues
 * a job under the mutex and wakes that thread; serve() then moves it into active_, lets libcurl
 * make progress, collects what ended, asks contexts and watches, and polls until there is more to
 * do. Each job that reaches the thread ends in settle(), which sets the outcome await() sleeps on.
 * pending_, stopping_ and outcomes need the mutex, while active_ goes without it because the loop
 * thread alone touches it.
 */
#include "net/transfer_loop.h"

#include <fmt/format.h>

#include <system_error>

namespace oxel {
namespace {

// Short enough that a watch (an overdue TLS handshake) is asked promptly;
// curl's sockets, a context's descriptor and a new transfer wake the wait
// earlier whenever there is work.
constexpr int kPollSliceMs = 100;

}  // namespace

TransferLoop::TransferLoop(long maxIdleConnections) : multi_(curl_multi_init()) {
  if (multi_ == nullptr) return;
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, maxIdleConnections);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
}

TransferLoop::~TransferLoop() {
  {
    // Set under the lock, so the loop cannot check the flag, miss the notification and then sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  // A loop with transfers running sleeps in curl_multi_poll, not on work_, so both wakes are
  // needed.
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
  if (thread_.joinable()) thread_.join();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

Result<CURLcode> TransferLoop::run(const Context& context, CURL* easy, Watch watch) {
  Job job{.easy = easy, .context = &context, .watch = std::move(watch)};
  if (Status begun = begin(job); !begun) return fail(begun.error());
  return await(job);
}

Status TransferLoop::begin(Job& job) {
  if (job.context->cancelled()) return fail(canceledError());
  if (multi_ == nullptr) return fail("out of memory");
  // Held across startThread() too: two first callers must not both find thread_ empty and assign
  // it.
  std::lock_guard lock(mutex_);
  if (Status started = startThread(); !started) return started;
  pending_.push_back(&job);
  work_.notify_one();
  curl_multi_wakeup(multi_);
  return {};
}

// Moves the outcome out of the job, so it is good for one call per job. A job that has already
// ended returns without sleeping.
Result<CURLcode> TransferLoop::await(Job& job) {
  std::unique_lock lock(mutex_);
  job.over.wait(lock, [&job] { return job.outcome.has_value(); });
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the wait above ends once it is set
  return std::move(*job.outcome);
}

Status TransferLoop::startThread() {
  if (thread_.joinable()) return {};
  try {
    thread_ = std::thread([this] { serve(); });
  } catch (const std::system_error& e) {
    return fail(Error(fmt::format("cannot start the transfer thread: {}", e.what())));
  }
  return {};
}

void TransferLoop::serve() {
  while (awaitWork()) {
    admitPending();
    int running = 0;
    if (CURLMcode m = curl_multi_perform(multi_, &running); m != CURLM_OK) failAll(Error(curl_multi_strerror(m)));
    collectDone();
    checkActive();
    // checkActive() may have ended the last transfer; awaitWork() then does the sleeping, with no
    // time slice.
    if (!active_.empty()) wait();
  }
}

bool TransferLoop::awaitWork() {
  std::unique_lock lock(mutex_);
  work_.wait(lock, [this] { return stopping_ || !pending_.empty() || !active_.empty(); });
  return !stopping_;
}

void TransferLoop::admitPending() {
  std::vector<Job*> arrived;
  {
    std::lock_guard lock(mutex_);
    // Taken out in one swap, so that the mutex is free below: settle() locks it again and would
    // deadlock.
    arrived.swap(pending_);
  }
  for (Job* job : arrived) {
    active_.emplace(job->easy, job);
    if (curl_multi_add_handle(multi_, job->easy) != CURLM_OK) {
      active_.erase(job->easy);
      // Settled directly, since finishJob() would remove a handle that was never added.
      settle(*job, fail("cannot start the transfer"));
    }
  }
}

void TransferLoop::collectDone() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg == CURLMSG_DONE) finishJob(message->easy_handle, message->data.result);
  }
}

void TransferLoop::checkActive() {
  const Clock::time_point now = Clock::now();
  // Gathered first and ended afterwards, because finishJob() erases from active_ and would
  // invalidate the iterator of the loop.
  std::vector<std::pair<CURL*, Error>> ended;
  for (const auto& [easy, job] : active_) {
    if (job->context->cancelled()) {
      ended.emplace_back(easy, canceledError());
    } else if (std::optional<Error> error = job->watch ? job->watch(now) : std::nullopt) {
      ended.emplace_back(easy, std::move(*error));
    }
  }
  for (auto& [easy, error] : ended) finishJob(easy, fail(std::move(error)));
}

void TransferLoop::finishJob(CURL* easy, Result<CURLcode> outcome) {
  auto it = active_.find(easy);
  if (it == active_.end()) return;
  Job* job = it->second;
  active_.erase(it);
  // Detached before settling: once the outcome is visible, the caller may reuse or free the easy
  // handle.
  curl_multi_remove_handle(multi_, easy);
  settle(*job, std::move(outcome));
}

void TransferLoop::settle(Job& job, Result<CURLcode> outcome) {
  if (job.ended) job.ended(outcome);
  std::lock_guard lock(mutex_);
  job.outcome = std::move(outcome);
  // Notified with the lock still held: `over` lives in the caller's job, which may be gone as soon
  // as await() can return.
  job.over.notify_one();
}

void TransferLoop::failAll(const Error& error) {
  while (!active_.empty()) finishJob(active_.begin()->first, fail(error));
}

void TransferLoop::wait() {
  // Each transfer's context, so that a cancellation wakes the loop at once.
  std::vector<curl_waitfd> extra;
  for (const auto& [easy, job] : active_) {
    int fd = job->context->waitFd();
    bool known = false;
    // Jobs that share a context add its descriptor once.
    for (const curl_waitfd& seen : extra) known = known || seen.fd == fd;
    if (!known) extra.push_back({fd, CURL_WAIT_POLLIN, 0});
  }
  CURLMcode m = curl_multi_poll(multi_, extra.data(), static_cast<unsigned>(extra.size()), kPollSliceMs, nullptr);
  if (m != CURLM_OK) failAll(Error(curl_multi_strerror(m)));
}

}  // namespace oxel
