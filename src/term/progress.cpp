#include "term/progress.h"

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/io.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "term/display.h"
#include "term/terminal.h"

namespace oxel {
namespace {

constexpr std::string_view kEraseLine = "\r\x1b[K";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kEllipsis = "…";
constexpr std::size_t kMinNameColumns = 12;
// The widest each figure gets, so that the columns left for the name are
// the same on every frame and the name is cut the same way throughout.
constexpr std::size_t kSentColumns = 10;    // "1023.9 KiB"
constexpr std::size_t kPercentColumns = 4;  // "100%"
constexpr std::size_t kSpeedColumns = 27;   // "1023.9 MiB/s  12:34:56 left"
// Once the whole body is out, the rate could only fall while the instance
// works on it; the line says what is happening instead.
constexpr std::string_view kWaiting = "waiting for the instance";

std::string padLeft(const std::string& text, std::size_t width) {
  std::size_t shown = displayWidth(text);
  return shown >= width ? text : std::string(width - shown, ' ') + text;
}

// Drops whole characters from the start until the text fits in `width`
// columns, marking the cut with an ellipsis.
std::string keepEnd(const std::string& text, std::size_t width) {
  if (displayWidth(text) <= width) return text;
  if (width < displayWidth(kEllipsis)) return {};
  std::string_view rest = text;
  while (!rest.empty() && displayWidth(rest) + displayWidth(kEllipsis) > width) {
    rest.remove_prefix(decodeUtf8(rest).length);
  }
  return std::string(kEllipsis) + std::string(rest);
}

// Cuts a plain text to `width` columns from its end.
std::string keepStart(std::string_view text, std::size_t width) {
  std::string out;
  while (!text.empty()) {
    std::size_t length = decodeUtf8(text).length;
    if (displayWidth(out) + displayWidth(text.substr(0, length)) > width) break;
    out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

// The sizes, percentage, rate and time left, each known part once there is
// something to base it on.
struct Figures {
  std::string amounts;
  std::string percent;
  std::string speed;
};

Figures figuresOf(const ProgressState& state) {
  Figures figures;
  const std::string total = formatBytes(state.total);
  figures.amounts =
      padLeft(formatBytes(state.sent), state.total < 1024 ? displayWidth(total) : kSentColumns) + " / " + total;
  std::int64_t percent = state.total > 0 ? state.sent * 100 / state.total : 100;
  figures.percent = padLeft(fmt::format("{}%", percent), kPercentColumns);
  double seconds = std::chrono::duration<double>(state.elapsed).count();
  if (state.total > 0 && state.sent >= state.total) {
    figures.speed = std::string(kWaiting);
  } else if (seconds > 0 && state.sent > 0) {
    double rate = static_cast<double>(state.sent) / seconds;
    double left = static_cast<double>(state.total - state.sent) / rate;
    auto leftSeconds = std::chrono::seconds(static_cast<std::int64_t>(std::ceil(std::max(left, 0.0))));
    figures.speed = formatRate(rate) + "  " + formatClockTime(leftSeconds) + " left";
  }
  return figures;
}

std::string paint(std::string_view text, std::string_view sgr, bool colour) {
  if (!colour) return std::string(text);
  return std::string(sgr) + std::string(text) + std::string(kReset);
}

std::string figuresText(const Figures& figures, bool colour) {
  std::string text = figures.amounts + "  " + paint(figures.percent, kCyan, colour);
  if (!figures.speed.empty()) text += "  " + figures.speed;
  return text;
}

}  // namespace

ProgressStyle ProgressStyle::forStream(std::FILE* err, const Environment& environment) {
  ProgressStyle style;
  int fd = fileno(err);
  style.enabled = fd >= 0 && isatty(fd) == 1;
  if (!style.enabled) return style;
  style.colour = colourWanted(environment);
  return style;
}

std::string formatBytes(std::int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::array<std::string_view, 5> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // Rounding to one decimal must not print "1024.0 KiB".
  while (value >= 1023.95 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string formatRate(double bytesPerSecond) {
  return formatBytes(static_cast<std::int64_t>(bytesPerSecond)) + "/s";
}

std::string formatClockTime(std::chrono::seconds duration) {
  std::int64_t total = std::max<std::int64_t>(duration.count(), 0);
  std::int64_t hours = total / 3600, minutes = total / 60 % 60, seconds = total % 60;
  if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds);
  return fmt::format("{}:{:02}", minutes, seconds);
}

std::string progressLine(const ProgressState& state, int columns, bool colour) {
  Figures figures = figuresOf(state);
  std::string label = state.entry > 0 ? fmt::format("entry {}  ", state.entry) : std::string();
  // One column stays free: writing the last one makes some terminals wrap.
  std::size_t width = columns > 1 ? static_cast<std::size_t>(columns - 1) : 0;
  // The room taken by everything but the name, at its widest: it depends on
  // the terminal and the file alone, never on the figures of the moment.
  std::size_t reserved = displayWidth(label) + 2 + displayWidth(figures.amounts) + 2 + kPercentColumns;
  std::string name = escapeControls(state.name);
  // On a narrow terminal the name matters more than the rate and time left.
  if (reserved + 2 + kSpeedColumns + std::min(displayWidth(name), kMinNameColumns) <= width) {
    reserved += 2 + kSpeedColumns;
    figures.speed = keepStart(figures.speed, kSpeedColumns);
  } else {
    figures.speed.clear();
  }
  if (reserved >= width) return keepStart(label + figuresText(figures, false), width);
  name = keepEnd(name, width - reserved);
  return label + paint(name, kBold, colour) + "  " + figuresText(figures, colour);
}

namespace {

std::string plural(std::int64_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

double secondsOf(std::chrono::steady_clock::duration elapsed) {
  return std::chrono::duration<double>(elapsed).count();
}

// The parts of a batch's line, the first two always shown, the rest as
// room allows, in this order of importance.
struct BatchParts {
  std::string files;
  std::string bytes;
  std::vector<std::string> extras;
};

BatchParts batchParts(const BatchProgressState& state) {
  BatchParts parts;
  if (!state.waitingFor.empty()) {
    BatchProgressState counting = state;
    counting.waitingFor.clear();
    BatchParts counts = batchParts(counting);
    counts.extras = {state.waitingFor,
                     formatClockTime(std::chrono::ceil<std::chrono::seconds>(state.waitLeft)) + " left"};
    return counts;
  }
  double seconds = secondsOf(state.elapsed);
  double rate = seconds > 0 ? static_cast<double>(state.sent) / seconds : 0;
  if (!state.totals) {
    parts.files = plural(state.filesDone, "file done", "files done");
    parts.bytes = formatBytes(state.sent) + " sent";
    if (seconds > 0) parts.extras.push_back(formatRate(rate));
    parts.extras.emplace_back("totals unknown");
    return parts;
  }
  const BatchTotals& totals = *state.totals;
  parts.files = fmt::format("{}/{} files", state.filesDone, totals.files);
  parts.bytes = formatBytes(state.sent) + " / " + formatBytes(totals.bytes);
  std::int64_t percent = totals.bytes > 0 ? std::min<std::int64_t>(state.sent * 100 / totals.bytes, 100)
                                          : (totals.files > 0 ? state.filesDone * 100 / totals.files : 100);
  parts.extras.push_back(fmt::format("{}%", percent));
  if (seconds > 0) parts.extras.push_back(formatRate(rate));
  if (rate > 0) {
    double left = static_cast<double>(std::max<std::int64_t>(totals.bytes - state.sent, 0)) / rate;
    parts.extras.push_back(formatClockTime(std::chrono::seconds(static_cast<std::int64_t>(std::ceil(left)))) + " left");
  }
  return parts;
}

}  // namespace

std::string batchProgressLine(const BatchProgressState& state, int columns, bool colour) {
  BatchParts parts = batchParts(state);
  std::size_t width = columns > 1 ? static_cast<std::size_t>(columns - 1) : 0;
  std::string plain = "batch  " + parts.files + "  " + parts.bytes;
  if (displayWidth(plain) > width) return keepStart(plain, width);
  std::string line = "batch  " + paint(parts.files, kBold, colour) + "  " + parts.bytes;
  for (const std::string& extra : parts.extras) {
    std::string wider = plain;
    wider.append("  ").append(extra);
    if (displayWidth(wider) > width) break;
    plain = std::move(wider);
    line += "  " + extra;
  }
  return line;
}

std::string batchSummaryLine(const BatchProgressState& state, int retries, std::optional<int> skipped) {
  double seconds = secondsOf(state.elapsed);
  auto elapsed = std::chrono::seconds(static_cast<std::int64_t>(std::ceil(seconds)));
  std::string rate = seconds > 0 ? formatRate(static_cast<double>(state.sent) / seconds) : formatRate(0);
  std::string line =
      fmt::format("batch: {}, {} in {} ({}), {}", plural(state.filesDone - skipped.value_or(0), "file", "files"),
                  formatBytes(state.sent), formatClockTime(elapsed), rate, plural(retries, "retry", "retries"));
  if (skipped) line += fmt::format(", {} skipped", *skipped);
  return line;
}

ProgressDisplay::ProgressDisplay(std::FILE* err, const ProgressStyle& style, std::string name, int entry,
                                 std::int64_t total, Clock::time_point start)
    : err_(err),
      style_(style),
      name_(std::move(name)),
      entry_(entry),
      total_(total),
      start_(start),
      active_(style.enabled && total >= kProgressMinBytes) {}

void ProgressDisplay::update(std::int64_t sent, Clock::time_point now) {
  // The first report draws at once, so the line shows as soon as sending starts.
  if (!active_ || (drawnOnce_ && now - lastDrawn_ < kRedrawInterval)) return;
  drawnOnce_ = true;
  lastDrawn_ = now;
  ProgressState state{name_, entry_, std::min(sent, total_), total_, now - start_};
  // Asked at every redraw: a terminal made narrower mid-upload would wrap a
  // wider line, and a wrapped line cannot be erased in place.
  int columns = terminalWidth(fileno(err_));
  // A line that cannot be drawn costs the upload nothing; the next redraw tries again.
  static_cast<void>(writeAll(err_, std::string(kEraseLine) + progressLine(state, columns, style_.colour)));
  drawn_ = true;
}

void ProgressDisplay::erase() {
  if (!drawn_) return;
  static_cast<void>(writeAll(err_, kEraseLine));
  drawn_ = false;
}

}  // namespace oxel

namespace oxel {

BatchProgressDisplay::BatchProgressDisplay(std::FILE* err, const ProgressStyle& style,
                                           std::optional<BatchTotals> totals, Clock::time_point start)
    : err_(err), style_(style), start_(start) {
  state_.totals = totals;
}

void BatchProgressDisplay::addSent(std::int64_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  state_.sent += bytes;
  state_.waitingFor.clear();
  redraw(now);
}

void BatchProgressDisplay::fileDone(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  ++state_.filesDone;
  state_.waitingFor.clear();
  redraw(now);
}

void BatchProgressDisplay::waiting(std::string what, std::chrono::milliseconds left, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  state_.waitingFor = std::move(what);
  state_.waitLeft = left;
  redraw(now);
}

void BatchProgressDisplay::erase() {
  std::lock_guard lock(mutex_);
  eraseLocked();
}

void BatchProgressDisplay::eraseLocked() {
  if (!drawn_) return;
  static_cast<void>(writeAll(err_, kEraseLine));
  drawn_ = false;
}

void BatchProgressDisplay::finish(int retries, std::optional<int> skipped, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!style_.enabled) return;
  eraseLocked();
  state_.elapsed = now - start_;
  // Like the line itself: a summary that cannot be written changes nothing about the batch.
  static_cast<void>(writeAll(err_, batchSummaryLine(state_, retries, skipped) + "\n"));
}

void BatchProgressDisplay::redraw(Clock::time_point now) {
  if (!style_.enabled || now - start_ < kDelay) return;
  if (drawnOnce_ && now - lastDrawn_ < ProgressDisplay::kRedrawInterval) return;
  drawnOnce_ = true;
  lastDrawn_ = now;
  state_.elapsed = now - start_;
  int columns = terminalWidth(fileno(err_));
  // As for a single upload: a line that cannot be drawn costs the batch nothing.
  static_cast<void>(writeAll(err_, std::string(kEraseLine) + batchProgressLine(state_, columns, style_.colour)));
  drawn_ = true;
}

}  // namespace oxel
