#pragma once

#include <termios.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace oxel {

// Raw input on a terminal for as long as the object lives: keys arrive one at
// a time and unechoed, and Ctrl-C arrives as a key rather than a signal. The
// attributes found on entry are put back when the object goes away, whichever
// way the caller leaves, and also when a signal ends the process meanwhile.
// Output processing is left alone.
class RawMode {
 public:
  static Result<RawMode> enter(const Context& context, int fd);

  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&&) = delete;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode();

 private:
  RawMode(const Context& context, int fd, const termios& saved);

  int fd_ = -1;
  termios saved_{};
  std::unique_ptr<SignalCleanup> restoreOnSignal_;
};

// The number of columns of the terminal on `fd`; 80 when it does not say.
int terminalWidth(int fd);

enum class KeyKind {
  Text,   // one printable character, in Key::text
  Space,  // Key::text is " "
  Enter,
  Backspace,  // Backspace or Ctrl-H
  Left,
  Right,
  Home,          // Home or Ctrl-A
  End,           // End or Ctrl-E
  ClearToStart,  // Ctrl-U
  Up,
  Down,
  Tab,
  BackTab,    // Shift-Tab
  Interrupt,  // Ctrl-C
  EndOfFile,  // Ctrl-D
  Escape,     // Escape pressed on its own
  Unknown,    // any other control byte or sequence, swallowed whole
};

struct Key {
  KeyKind kind = KeyKind::Unknown;
  std::string text;

  bool operator==(const Key&) const = default;
};

// Turns the bytes a terminal sends into keys. Multi-byte keys may arrive
// split over several reads, so incomplete input stays buffered until the rest
// comes.
class KeyDecoder {
 public:
  void feed(std::string_view bytes) { buffer_.append(bytes); }

  // The next complete key, or nothing while the buffered bytes may still be
  // the start of a longer key.
  std::optional<Key> next();

  // Whether a lone Escape is buffered that may yet begin a sequence. Only
  // waiting can tell the two apart.
  bool escapePending() const;

  // After a wait in which nothing followed: the pending Escape as a key of
  // its own; the bytes after it are decoded afresh.
  std::optional<Key> takePendingEscape();

 private:
  std::string buffer_;
};

// Reads keys from a terminal descriptor.
class KeyReader {
 public:
  // How long a lone Escape waits for the rest of a sequence.
  static constexpr std::chrono::milliseconds kEscapeWait{50};

  KeyReader(const Context& context, int fd) : context_(context), fd_(fd) {}

  // The next key; an error when the input ends or cannot be read, or
  // canceledError() once the context is cancelled.
  Result<Key> next();

 private:
  // Reads what is available within `timeout` (negative: no limit) into the
  // decoder; false when the time ran out first.
  Result<bool> readInto(int timeoutMs);

  const Context& context_;
  int fd_;
  KeyDecoder decoder_;
};

}  // namespace oxel
