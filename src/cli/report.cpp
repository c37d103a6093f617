/*
 * Turns the events of a command into lines on standard error, or keeps them for later.
 * StreamReporter formats each event and writes it at once: warnings, rate limit waits and the
 * inactive account notice go out regardless of the log switch, while request, entry, transfer and
 * summary lines pass through logLine, which checks it. HeldReporter stores each event as a closure
 * that repeats the same call on another reporter, and replayTo runs them in the order they
 * arrived.
 */
#include "cli/report.h"

#include <ctime>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/io.h"
#include "base/quote.h"
#include "net/xrpc_error.h"

namespace oxel {
namespace {

// A value stays bare only if it is non-empty printable ASCII without spaces, equals signs or
// double quotes: "deactivated" is kept, while "a b" and "a=b" are quoted. The bytes are read as
// unsigned, so those of 0x80 and above meet the upper test instead of comparing as negative
// numbers.
std::string noticeValue(std::string_view value) {
  bool bare = !value.empty();
  for (unsigned char c : value) {
    if (c <= ' ' || c == '=' || c == '"' || c >= 0x7f) bare = false;
  }
  return bare ? std::string(value) : quote(value);
}

// Uses wallNow(), since a date needs the system clock and not the time points used for measuring
// waits.
std::string localTimestamp(const Clock& clock) {
  std::time_t now = std::chrono::system_clock::to_time_t(clock.wallNow());
  std::tm local{};
  // Neither can fail: the time is today's, and the buffer fits the format.
  static_cast<void>(localtime_r(&now, &local));
  char stamp[32];
  static_cast<void>(std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local));
  return stamp;
}

// "35ms" under a second, where a log's durations mostly are; "1.5s",
// "1m30s" above.
std::string logDuration(std::chrono::milliseconds duration) {
  if (duration < std::chrono::seconds(1)) return fmt::format("{}ms", duration.count());
  return formatDuration(duration);
}

// "entry 3 (a.txt)", "entry 3" for an entry whose item is unknown.
std::string entryName(int number, std::string_view item) {
  if (item.empty()) return fmt::format("entry {}", number);
  return fmt::format("entry {} ({})", number, escapeControls(item));
}

// Joins the facts that are present with commas and gives an empty string when there are none. The
// size is tested for presence and not for its value, so an empty file still shows "0 bytes".
std::string entryResult(const EntryNotice& notice) {
  std::string facts;
  const auto add = [&facts](const std::string& fact) { facts += (facts.empty() ? "" : ", ") + fact; };
  if (!notice.status.empty()) add(escapeControls(notice.status));
  if (notice.size) add(fmt::format("{} bytes", *notice.size));
  if (!notice.cid.empty()) add("cid " + escapeControls(notice.cid));
  return facts;
}

// The item, failure, status and CID are escaped on the way in here, because logLine writes its
// text as it comes.
std::string entryLine(const EntryNotice& notice) {
  const std::string name = entryName(notice.number, notice.item);
  const std::string took = logDuration(notice.elapsed);
  switch (notice.state) {
    case EntryState::Skipped:
      return fmt::format("{}: skipped: already recorded for this instance", name);
    case EntryState::Failed:
      return fmt::format("{}: failed after {}: {}", name, took, escapeControls(notice.failure));
    case EntryState::Done:
      break;
  }
  const std::string facts = entryResult(notice);
  // The second colon comes only with facts, so a bare result ends at the duration: "entry 3: done
  // in 35ms".
  return fmt::format("{}: done in {}{}", name, took, facts.empty() ? "" : ": " + facts);
}

std::string warningLine(std::string_view text) {
  return errorLine(fmt::format("warning: {}", text));
}

// Wrapping text around a named XRPC error is dropped: name "InvalidRequest" with message "bad cid"
// gives "InvalidRequest: bad cid", and without a message the name stands alone. An answer that has
// no name falls back to the full text, even if it carries a message. The result is raw, so callers
// must escape it.
std::string unescapedExplanation(const Error& error) {
  const XrpcError* answer = findDetail<XrpcError>(error);
  if (answer == nullptr || answer->name.empty()) return error.text();
  if (answer->message.empty()) return answer->name;
  return fmt::format("{}: {}", answer->name, answer->message);
}

}  // namespace

std::string explainError(const Error& error) {
  return escapeControls(unescapedExplanation(error));
}

std::string errorLine(std::string_view reason) {
  return fmt::format("oxel: {}\n", reason);
}

// The call and the reason go in raw because warning() escapes the whole text.
void StreamReporter::retrying(const RetryNotice& notice) {
  warning(fmt::format("{}: {}; retrying in {} (attempt {} of {})", notice.call, notice.reason,
                      formatDuration(notice.wait), notice.attempt, notice.attempts));
}

void StreamReporter::inactiveAccount(std::string_view status, std::string_view did) {
  static_cast<void>(writeAll(err_, fmt::format("{} INFO password login to inactive account status={} username={}\n",
                                               localTimestamp(clock_), noticeValue(status), noticeValue(did))));
}

// Does not escape: each caller must have escaped outside text already. The switch is asked for
// every line, so turning it on or off takes effect with the next event.
void StreamReporter::logLine(std::string_view text) const {
  if (log_ != nullptr && log_->on()) static_cast<void>(writeAll(err_, errorLine(text)));
}

void StreamReporter::requestFinished(const RequestNotice& notice) {
  const std::string request = fmt::format("{} {}", escapeControls(notice.method), escapeControls(notice.url));
  const std::string took = logDuration(notice.duration);
  // Status 0 stands for a request that got no answer; only then is the failure text used.
  if (notice.status == 0) {
    return logLine(fmt::format("{}: no answer after {}: {}", request, took, escapeControls(notice.failure)));
  }
  logLine(fmt::format("{}: {} in {}", request, notice.status, took));
}

void StreamReporter::entryFinished(const EntryNotice& notice) {
  logLine(entryLine(notice));
}

void StreamReporter::transferring(const TransferNotice& notice) {
  // An empty body counts as fully sent, which also avoids dividing by zero. The division rounds
  // down, so 199 of 200 bytes shows 99% and 100% appears only once everything is sent.
  const std::int64_t percent = notice.total > 0 ? notice.sent * 100 / notice.total : 100;
  logLine(fmt::format("{}: {} of {} bytes sent ({}%) in {}", entryName(notice.number, notice.item), notice.sent,
                      notice.total, percent, logDuration(notice.elapsed)));
}

void StreamReporter::runFinished(const RunSummary& summary) {
  std::string counts = fmt::format("{} done, {} skipped, {} failed", summary.done, summary.skipped, summary.failed);
  // Shown whenever the count is set, even at zero; an unset one leaves the phrase out.
  if (summary.notStarted) counts += fmt::format(", {} not started", *summary.notStarted);
  logLine(fmt::format("summary: {}; {} bytes in {}; {} {}", counts, summary.bytes, logDuration(summary.elapsed),
                      summary.retries, summary.retries == 1 ? "retry" : "retries"));
}

void StreamReporter::waitingForRateLimit(const RateLimitWait& wait) {
  // RequestBudget repeats this event every second while it waits; only the first becomes a line.
  if (!wait.begins) return;
  std::string budget;
  // A limit of zero or less means the budget is not known, and the parenthesis is left out.
  if (wait.limit > 0) {
    budget = wait.window ? fmt::format(" ({} calls per {})", wait.limit, formatDuration(*wait.window))
                         : fmt::format(" ({} calls a window)", wait.limit);
  }
  static_cast<void>(
      writeAll(err_, errorLine(fmt::format("{}'s rate limit is spent{}: waiting {} for it to open again",
                                           escapeControls(wait.server), budget, formatDuration(wait.left)))));
}

void StreamReporter::warning(std::string_view text) {
  // A warning names files and quotes servers, whose text comes from outside
  // and may not reach a terminal raw; escaping text that already is changes
  // nothing.
  static_cast<void>(writeAll(err_, warningLine(escapeControls(text))));
}

// The closure holds its own copy of the notice, since the reference need not last until the
// replay.
void HeldReporter::retrying(const RetryNotice& notice) {
  held_.emplace_back([notice](Reporter& to) { to.retrying(notice); });
}

// The views are copied into strings, because the text they point to may be gone by the time of the
// replay.
void HeldReporter::inactiveAccount(std::string_view status, std::string_view did) {
  held_.emplace_back(
      [status = std::string(status), did = std::string(did)](Reporter& to) { to.inactiveAccount(status, did); });
}

void HeldReporter::warning(std::string_view text) {
  held_.emplace_back([text = std::string(text)](Reporter& to) { to.warning(text); });
}

// Every tick of the wait is kept, not just the first; which of them to show is left to the
// reporter that gets the replay.
void HeldReporter::waitingForRateLimit(const RateLimitWait& wait) {
  held_.emplace_back([wait](Reporter& to) { to.waitingForRateLimit(wait); });
}

void HeldReporter::requestFinished(const RequestNotice& notice) {
  held_.emplace_back([notice](Reporter& to) { to.requestFinished(notice); });
}

void HeldReporter::entryFinished(const EntryNotice& notice) {
  held_.emplace_back([notice](Reporter& to) { to.entryFinished(notice); });
}

void HeldReporter::transferring(const TransferNotice& notice) {
  // Passed on at once, so progress can reach that reporter ahead of events that came earlier and
  // are still held.
  if (passOn_ != nullptr) return passOn_->transferring(notice);
  held_.emplace_back([notice](Reporter& to) { to.transferring(notice); });
}

void HeldReporter::runFinished(const RunSummary& summary) {
  held_.emplace_back([summary](Reporter& to) { to.runFinished(summary); });
}

// Must be given another reporter: replaying into this one would add to the list while it is being
// walked. The list is cleared only after the last event, so a second call tells just what came
// since. No lock guards it, so adding and replaying must not overlap.
void HeldReporter::replayTo(Reporter& to) {
  for (const auto& event : held_) event(to);
  held_.clear();
}

}  // namespace oxel
