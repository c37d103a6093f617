#include "term/screen.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/io.h"
#include "base/quote.h"
#include "term/display.h"
#include "term/terminal.h"

namespace oxel {
namespace {

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kClearBelow = "\x1b[J";

std::string_view colourOf(Style style) {
  switch (style) {
    case Style::Title:
      return "1";
    case Style::Description:
      return "90";
    case Style::Placeholder:
      return "2";
    case Style::Prompt:
      return "36";
    case Style::Answer:
      return "36";
    case Style::Checked:
      return "32";
    case Style::Error:
      return "31";
    case Style::Plain:
      return "";
  }
  return "";
}

std::size_t rowsOf(std::size_t width, std::size_t columns) {
  return width == 0 ? 1 : (width + columns - 1) / columns;
}

std::string cursorUp(std::size_t rows) {
  return rows == 0 ? std::string() : fmt::format("\x1b[{}A", rows);
}

std::string cursorRight(std::size_t columns) {
  return columns == 0 ? std::string() : fmt::format("\x1b[{}C", columns);
}

std::size_t columnsOf(int fd) {
  return static_cast<std::size_t>(terminalWidth(fd));
}

}  // namespace

Line& Line::add(std::string_view text, Style style) {
  std::string shown = escapeControls(text);
  width_ += displayWidth(shown);
  pieces_.push_back({style, std::move(shown)});
  return *this;
}

InlineScreen::~InlineScreen() {
  std::string out;
  if (activeDrawn_) out += moveToActiveTop() + std::string(kClearBelow);
  if (cursorHidden_) out += kShowCursor;
  // Best effort: when the terminal cannot be written to, there is nothing left to tidy.
  if (!out.empty()) static_cast<void>(write(out));
}

Status InlineScreen::draw(const Frame& frame) {
  const std::size_t columns = columnsOf(fd_);
  std::string out = std::string(kHideCursor) + moveToActiveTop() + std::string(kClearBelow);
  std::size_t rows = 0;
  std::optional<CursorAt> target;
  for (std::size_t i = 0; i < frame.lines.size(); ++i) {
    const Line& line = frame.lines[i];
    if (i > 0) out += "\r\n";
    out += render(line);
    std::size_t width = line.width();
    if (frame.cursor && frame.cursor->line == i) {
      const std::size_t column = frame.cursor->column;
      // A line that exactly fills its last row leaves the terminal waiting to
      // wrap; a cursor after its end belongs on the next row, so make that row
      // exist now and count it.
      if (column >= width && width > 0 && width % columns == 0) out += " \r";
      width = std::max(width, column + 1);
      target = CursorAt{rows + column / columns, column % columns};
    }
    rows += rowsOf(width, columns);
  }
  const std::size_t lastRow = rows == 0 ? 0 : rows - 1;
  if (target) {
    out += "\r" + cursorUp(lastRow - target->line) + cursorRight(target->column) + std::string(kShowCursor);
  }
  cursorRow_ = target ? target->line : lastRow;
  cursorHidden_ = !target;
  activeDrawn_ = true;
  return write(out);
}

Status InlineScreen::keep(const std::vector<Line>& lines) {
  const std::size_t columns = columnsOf(fd_);
  std::string out = moveToActiveTop() + std::string(kClearBelow);
  std::size_t rows = 0;
  for (const Line& line : lines) {
    out += render(line) + "\r\n";
    rows += rowsOf(line.width(), columns);
  }
  out += kShowCursor;
  keptRows_.push_back(rows);
  cursorRow_ = 0;
  activeDrawn_ = false;
  cursorHidden_ = false;
  return write(out);
}

Status InlineScreen::dropKept() {
  std::string out = moveToActiveTop() + std::string(kClearBelow);
  if (!keptRows_.empty()) {
    out += cursorUp(keptRows_.back()) + std::string(kClearBelow);
    keptRows_.pop_back();
  }
  cursorRow_ = 0;
  activeDrawn_ = false;
  return write(out);
}

std::string InlineScreen::moveToActiveTop() const {
  return "\r" + cursorUp(cursorRow_);
}

std::string InlineScreen::render(const Line& line) const {
  std::string out;
  for (const Line::Piece& piece : line.pieces()) {
    const std::string_view colour = colour_ ? colourOf(piece.style) : std::string_view();
    if (colour.empty()) {
      out += piece.text;
    } else {
      out += fmt::format("\x1b[{}m{}\x1b[0m", colour, piece.text);
    }
  }
  return out;
}

Status InlineScreen::write(const std::string& bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n >= 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd writable{fd_, POLLOUT, 0};
      static_cast<void>(poll(&writable, 1, -1));
      continue;
    }
    return fail(fmt::format("writing to the terminal: {}", errnoText(errno)));
  }
  return {};
}

}  // namespace oxel
