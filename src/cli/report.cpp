#include "cli/report.h"

#include <ctime>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/io.h"
#include "base/quote.h"
#include "net/xrpc_error.h"

namespace oxel {
namespace {

std::string noticeValue(std::string_view value) {
  bool bare = !value.empty();
  for (unsigned char c : value) {
    if (c <= ' ' || c == '=' || c == '"' || c >= 0x7f) bare = false;
  }
  return bare ? std::string(value) : quote(value);
}

std::string localTimestamp(const Clock& clock) {
  std::time_t now = std::chrono::system_clock::to_time_t(clock.wallNow());
  std::tm local{};
  // Neither can fail: the time is today's, and the buffer fits the format.
  static_cast<void>(localtime_r(&now, &local));
  char stamp[32];
  static_cast<void>(std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local));
  return stamp;
}

std::string warningLine(std::string_view text) {
  return errorLine(fmt::format("warning: {}", text));
}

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

void StreamReporter::retrying(const RetryNotice& notice) {
  warning(fmt::format("{}: {}; retrying in {} (attempt {} of {})", notice.call, notice.reason,
                      formatDuration(notice.wait), notice.attempt, notice.attempts));
}

void StreamReporter::inactiveAccount(std::string_view status, std::string_view did) {
  static_cast<void>(writeAll(err_, fmt::format("{} INFO password login to inactive account status={} username={}\n",
                                               localTimestamp(clock_), noticeValue(status), noticeValue(did))));
}

void StreamReporter::waitingForRateLimit(const RateLimitWait& wait) {
  if (!wait.begins) return;
  std::string budget;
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

}  // namespace oxel
