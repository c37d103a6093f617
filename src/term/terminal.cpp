/*
 * Turns a terminal descriptor into a source of keys. RawMode switches off line editing, echo and
 * signal keys for its lifetime, while KeyReader polls the descriptor and feeds what it reads to a
 * KeyDecoder. The decoder buffers undecoded bytes and cuts one key off the front per call, and the
 * decode functions return nothing when the bytes so far are only a prefix. An Escape byte is
 * ambiguous by itself, so the reader settles it with a timed wait.
 */
#include "term/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/io.h"
#include "base/utf8.h"
#include "term/display.h"

namespace oxel {

Result<RawMode> RawMode::enter(const Context& context, int fd) {
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) {
    if (errno == ENOTTY) return fail("the input is not a terminal");
    return fail(fmt::format("reading the terminal settings: {}", errnoText(errno)));
  }
  // Made first, so that no moment passes in raw mode without the way back.
  RawMode mode(context, fd, saved);
  termios raw = saved;
  // Without ICRNL the Enter key arrives as a plain carriage return, and without IXON Ctrl-S and
  // Ctrl-Q reach the decoder instead of pausing output.
  raw.c_iflag &= ~tcflag_t(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  // Dropping ISIG makes Ctrl-C the byte 0x03, and dropping ICANON makes Ctrl-D the byte 0x04;
  // controlKey turns both into keys.
  raw.c_lflag &= ~tcflag_t(ECHO | ICANON | IEXTEN | ISIG);
  // A read blocks until at least one byte is there, so KeyReader can take a read of zero bytes as
  // the end of the input.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // TCSANOW rather than TCSAFLUSH: keys typed before the form appeared are
  // answers too and must not be thrown away.
  if (tcsetattr(fd, TCSANOW, &raw) != 0) {
    return fail(fmt::format("setting the terminal to raw mode: {}", errnoText(errno)));
  }
  return mode;
}

// The cleanup captures copies of fd and saved, not this, because the object's address changes when
// enter() moves it out.
RawMode::RawMode(const Context& context, int fd, const termios& saved)
    : fd_(fd), saved_(saved), restoreOnSignal_(std::make_unique<SignalCleanup>(context, [fd, saved] {
        static_cast<void>(tcsetattr(fd, TCSANOW, &saved));
      })) {}

// The source is left with fd -1, so its destructor doesn't restore the settings while the new
// owner still needs raw mode.
RawMode::RawMode(RawMode&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), saved_(other.saved_), restoreOnSignal_(std::move(other.restoreOnSignal_)) {}

RawMode::~RawMode() {
  // Nothing better can be done when this fails: the terminal is gone.
  if (fd_ >= 0) static_cast<void>(tcsetattr(fd_, TCSANOW, &saved_));
}

int terminalWidth(int fd) {
  winsize size{};
  // A reported width of 0 counts as unknown, since InlineScreen divides by this result.
  if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

namespace {

constexpr char kEscape = '\x1b';

// Parameters matter only for "~". ESC [ 1 ; 5 C is therefore still Right with its modifier
// ignored, while ESC [ 1 ; 5 ~ matches no entry and is Unknown.
KeyKind csiKey(std::string_view parameters, char final) {
  switch (final) {
    case 'A':
      return KeyKind::Up;
    case 'B':
      return KeyKind::Down;
    case 'C':
      return KeyKind::Right;
    case 'D':
      return KeyKind::Left;
    case 'H':
      return KeyKind::Home;
    case 'F':
      return KeyKind::End;
    case 'Z':
      return KeyKind::BackTab;
    case '~':
      if (parameters == "1" || parameters == "7") return KeyKind::Home;
      if (parameters == "4" || parameters == "8") return KeyKind::End;
      return KeyKind::Unknown;
    default:
      return KeyKind::Unknown;
  }
}

// SS3 sequences carry the arrows, Home and End without parameters; Shift-Tab
// and the "~" keys come only as CSI.
KeyKind ss3Key(char final) {
  if (final == 'Z' || final == '~') return KeyKind::Unknown;
  return csiKey({}, final);
}

KeyKind controlKey(char byte) {
  switch (byte) {
    case '\r':
    case '\n':
      return KeyKind::Enter;
    case '\x7f':
    case '\x08':
      return KeyKind::Backspace;
    case '\x01':
      return KeyKind::Home;
    case '\x05':
      return KeyKind::End;
    case '\x15':
      return KeyKind::ClearToStart;
    case '\x03':
      return KeyKind::Interrupt;
    case '\x04':
      return KeyKind::EndOfFile;
    case '\t':
      return KeyKind::Tab;
    default:
      return KeyKind::Unknown;
  }
}

// A key and the number of bytes it took, which KeyDecoder::next() erases from the front of its
// buffer.
struct Decoded {
  Key key;
  std::size_t length = 0;
};

// A control sequence: ESC [, parameter bytes, intermediate bytes, one final
// byte. Nothing while the final byte has not arrived yet.
std::optional<Decoded> decodeCsi(std::string_view bytes) {
  // Starts after ESC and "[". For ESC [ 4 ~ the parameters are "4", the final byte is at index 3
  // and the length is 4.
  std::size_t i = 2;
  while (i < bytes.size() && bytes[i] >= 0x30 && bytes[i] <= 0x3F) ++i;
  const std::string_view parameters = bytes.substr(2, i - 2);
  while (i < bytes.size() && bytes[i] >= 0x20 && bytes[i] <= 0x2F) ++i;
  if (i == bytes.size()) return std::nullopt;
  const char final = bytes[i];
  if (final < 0x40 || final > 0x7E) return Decoded{{KeyKind::Unknown, {}}, i};  // malformed: drop what came before
  return Decoded{{csiKey(parameters, final), {}}, i + 1};
}

// ESC before any byte other than "[" or "O" is a key by itself and takes one byte, so ESC x gives
// Escape and then the text "x".
std::optional<Decoded> decodeEscape(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  if (bytes[1] == '[') return decodeCsi(bytes);
  if (bytes[1] == 'O') {
    if (bytes.size() < 3) return std::nullopt;
    return Decoded{{ss3Key(bytes[2]), {}}, 3};
  }
  return Decoded{{KeyKind::Escape, {}}, 1};
}

std::optional<Decoded> decodeText(std::string_view bytes) {
  const Utf8Char c = decodeUtf8(bytes);
  if (c.status == Utf8Status::Incomplete) return std::nullopt;
  // Dropping a single byte lets decoding resume at the next one.
  if (c.status == Utf8Status::Invalid) return Decoded{{KeyKind::Unknown, {}}, 1};
  return Decoded{{KeyKind::Text, std::string(bytes.substr(0, c.length))}, c.length};
}

// The bytes must not be empty; both callers check that first.
std::optional<Decoded> decode(std::string_view bytes) {
  const char first = bytes[0];
  if (first == kEscape) return decodeEscape(bytes);
  if (first == ' ') return Decoded{{KeyKind::Space, " "}, 1};
  // Where char is signed, a UTF-8 lead byte such as 0xC3 is negative and would pass for a control
  // byte without this conversion.
  const auto byte = static_cast<unsigned char>(first);
  if (byte < 0x20 || byte == 0x7F) return Decoded{{controlKey(first), {}}, 1};
  return decodeText(bytes);
}

}  // namespace

std::optional<Key> KeyDecoder::next() {
  if (buffer_.empty()) return std::nullopt;
  std::optional<Decoded> decoded = decode(buffer_);
  if (!decoded) return std::nullopt;
  buffer_.erase(0, decoded->length);
  return std::move(decoded->key);
}

bool KeyDecoder::escapePending() const {
  // An unfinished sequence such as ESC [ 1 is pending too, not just a single ESC.
  return !buffer_.empty() && buffer_[0] == kEscape && !decode(buffer_).has_value();
}

std::optional<Key> KeyDecoder::takePendingEscape() {
  if (!escapePending()) return std::nullopt;
  // Only the ESC goes, so a pending ESC [ 1 yields Escape and then "[" and "1" as text.
  buffer_.erase(0, 1);
  return Key{KeyKind::Escape, {}};
}

Result<Key> KeyReader::next() {
  for (;;) {
    // Buffered keys are handed out before any waiting, so a burst read at once needs no further
    // poll.
    if (std::optional<Key> key = decoder_.next()) return std::move(*key);
    const bool waitForSequence = decoder_.escapePending();
    Result<bool> arrived = readInto(waitForSequence ? static_cast<int>(kEscapeWait.count()) : -1);
    if (!arrived) return fail(arrived.error());
    // Only a real timeout settles the Escape. An interrupted wait reports true and starts again
    // with the full time.
    if (!*arrived && waitForSequence) {
      if (std::optional<Key> escape = decoder_.takePendingEscape()) return std::move(*escape);
    }
  }
}

Result<bool> KeyReader::readInto(int timeoutMs) {
  pollfd watched[] = {{fd_, POLLIN, 0}, {context_.waitFd(), POLLIN, 0}};
  const int ready = poll(watched, 2, timeoutMs);
  if (ready < 0) {
    if (errno == EINTR) return true;
    return fail(fmt::format("waiting for a key: {}", errnoText(errno)));
  }
  // Checked before the input, so cancellation wins over keys that are ready at the same moment.
  if (watched[1].revents != 0) return fail(canceledError());
  if (ready == 0) return false;
  char bytes[256];
  const ssize_t n = read(fd_, bytes, sizeof bytes);
  if (n == 0) return fail("the input ended");
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return true;
    return fail(fmt::format("reading a key: {}", errnoText(errno)));
  }
  decoder_.feed(std::string_view(bytes, static_cast<std::size_t>(n)));
  return true;
}

}  // namespace oxel
