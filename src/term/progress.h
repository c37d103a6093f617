#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment.h"

namespace oxel {

// Bodies smaller than this are sent too fast for a progress line to help.
inline constexpr std::int64_t kProgressMinBytes = std::int64_t{8} << 20;

// Whether and how progress lines are drawn on standard error. Decided once,
// at the top of a command, from the stream itself and the environment.
struct ProgressStyle {
  bool enabled = false;  // standard error is a terminal
  bool colour = false;   // NO_COLOR is unset or empty

  static ProgressStyle forStream(std::FILE* err, const Environment& environment);
};

// "512 B", "1.5 KiB", "64.0 MiB".
std::string formatBytes(std::int64_t bytes);
// "3.2 MiB/s".
std::string formatRate(double bytesPerSecond);
// "0:07", "12:30", "1:02:03".
std::string formatClockTime(std::chrono::seconds duration);

struct ProgressState {
  std::string_view name;  // the file as the user named it
  int entry = 0;          // a batch entry's number; 0 for a single upload
  std::int64_t sent = 0;
  std::int64_t total = 0;
  std::chrono::steady_clock::duration elapsed{};
};

// The text of one progress line, narrower than `columns` so that it never
// wraps (a wrapped line cannot be redrawn in place). On a narrow terminal the
// rate and time left go first; then the name gives way from its start, so the
// end of a path stays readable. Control characters in the name show as
// backslash escapes (see escapeControls). With `colour`, SGR sequences are
// added around the name and the percentage; they take no columns.
std::string progressLine(const ProgressState& state, int columns, bool colour);

// One upload's progress line. It is drawn only for a large body on a
// terminal: as soon as sending starts, then in place at most ten times a
// second. It is erased when the object goes away, so that whatever is written
// to standard error next starts on a clean line and nothing of it is left on
// the screen.
class ProgressDisplay {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kRedrawInterval = std::chrono::milliseconds(100);

  ProgressDisplay(std::FILE* err, const ProgressStyle& style, std::string name, int entry, std::int64_t total,
                  Clock::time_point start = Clock::now());
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;
  ~ProgressDisplay() { erase(); }

  // Reports the bytes of the body sent so far.
  void update(std::int64_t sent, Clock::time_point now = Clock::now());
  // Removes the line, if one is drawn.
  void erase();

 private:
  std::FILE* err_;
  ProgressStyle style_;
  std::string name_;
  int entry_;
  std::int64_t total_;
  Clock::time_point start_;
  Clock::time_point lastDrawn_{};
  bool active_;
  bool drawnOnce_ = false;
  bool drawn_ = false;  // on the screen now
};

// What a whole batch will send, when it is known before the batch starts.
struct BatchTotals {
  int files = 0;
  std::int64_t bytes = 0;
};

// The figures of a batch as a whole, for its one progress line.
struct BatchProgressState {
  int filesDone = 0;
  std::int64_t sent = 0;  // body bytes of every entry so far
  std::chrono::steady_clock::duration elapsed{};
  std::optional<BatchTotals> totals{};
  // What the batch waits for, if it waits ("waiting for the PDS's rate
  // limit"), and how long that wait has left.
  std::string waitingFor{};
  std::chrono::milliseconds waitLeft{0};
};

// The text of a batch's progress line, narrower than `columns`. With the
// totals: files done of all, bytes sent of all, percent, rate and time left;
// without them, files and bytes so far, the rate and a note that the totals
// are unknown. On a narrow terminal the time left, the rate and the note go
// first, then the line is cut at its end. While the batch waits, the wait and
// its time left take the place of the rate and the time left.
std::string batchProgressLine(const BatchProgressState& state, int columns, bool colour);

// The summary of a finished batch: files sent, bytes, time, rate and
// retries, and with `skipped` how many entries were done by leaving them out
// (the files counted are the others).
std::string batchSummaryLine(const BatchProgressState& state, int retries, std::optional<int> skipped = std::nullopt);

// The one progress line of a batch. Safe to call from every thread that
// sends. Drawn only on a terminal and only once the batch has run for
// kDelay, so a batch too quick to need it shows nothing; redrawn in place at
// most ten times a second, and erased before anything else is written to
// standard error and when the object goes away.
class BatchProgressDisplay {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kDelay = std::chrono::seconds(1);

  BatchProgressDisplay(std::FILE* err, const ProgressStyle& style, std::optional<BatchTotals> totals = {},
                       Clock::time_point start = Clock::now());
  BatchProgressDisplay(const BatchProgressDisplay&) = delete;
  BatchProgressDisplay& operator=(const BatchProgressDisplay&) = delete;
  ~BatchProgressDisplay() { erase(); }

  // More body bytes went out (fewer, when a send starts over).
  void addSent(std::int64_t bytes, Clock::time_point now = Clock::now());
  void fileDone(Clock::time_point now = Clock::now());
  // Removes the line, if one is drawn; the next report draws it again.
  void erase();
  // The batch waits for `what` with `left` to go; the next bytes or file
  // done end the wait on the line.
  void waiting(std::string what, std::chrono::milliseconds left, Clock::time_point now = Clock::now());
  // Replaces the line by the batch's summary, on a terminal only.
  void finish(int retries, std::optional<int> skipped = std::nullopt, Clock::time_point now = Clock::now());

 private:
  void redraw(Clock::time_point now);
  void eraseLocked();

  std::FILE* err_;
  ProgressStyle style_;
  Clock::time_point start_;
  std::mutex mutex_;
  BatchProgressState state_;
  Clock::time_point lastDrawn_{};
  bool drawnOnce_ = false;
  bool drawn_ = false;  // on the screen now
};

}  // namespace oxel
