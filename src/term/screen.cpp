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

// The longest start of `text` that takes at most `width` columns, cut
// between characters; at least one character, so that a cut always moves on.
std::size_t fittingPrefix(std::string_view text, std::size_t width) {
  std::size_t length = 0;
  while (length < text.size()) {
    std::size_t next = length + std::max<std::size_t>(decodeUtf8(text.substr(length)).length, 1);
    if (length > 0 && displayWidth(text.substr(0, next)) > width) break;
    length = next;
  }
  return length;
}

// Lays words out over rows of `columns`: a row breaks at the blanks between
// words, and only a word wider than a whole row is cut inside.
class WordWrapper {
 public:
  explicit WordWrapper(std::size_t columns) : columns_(std::max<std::size_t>(columns, 1)), rows_(1) {}

  void addBlanks(std::string_view blanks, Style style) { pending_.push_back({style, std::string(blanks)}); }

  void addWord(std::string_view word, Style style) {
    const std::size_t width = displayWidth(word);
    // Blanks at the very start of the text are indentation, kept as typed.
    const bool atTextStart = rows_.size() == 1 && rows_.back().width() == 0;
    if (rows_.back().width() > 0 || atTextStart) {
      if (rows_.back().width() + pendingWidth() + width <= columns_) {
        for (const Line::Piece& blank : pending_) rows_.back().add(blank.text, blank.style);
        pending_.clear();
        rows_.back().add(word, style);
        return;
      }
      if (rows_.back().width() > 0) rows_.emplace_back();
    }
    pending_.clear();
    while (displayWidth(word) > columns_ - rows_.back().width()) {
      std::size_t cut = fittingPrefix(word, columns_ - rows_.back().width());
      rows_.back().add(word.substr(0, cut), style);
      word.remove_prefix(cut);
      if (!word.empty()) rows_.emplace_back();
    }
    if (!word.empty()) rows_.back().add(word, style);
  }

  std::vector<Line> rows() && { return std::move(rows_); }

 private:
  std::size_t pendingWidth() const {
    std::size_t width = 0;
    for (const Line::Piece& blank : pending_) width += displayWidth(blank.text);
    return width;
  }

  std::size_t columns_;
  std::vector<Line> rows_;
  std::vector<Line::Piece> pending_;
};

std::size_t columnsOf(int fd) {
  return static_cast<std::size_t>(terminalWidth(fd));
}

}  // namespace

std::vector<Line> wrapWords(const Line& line, std::size_t columns) {
  WordWrapper wrapper(columns);
  for (const Line::Piece& piece : line.pieces()) {
    std::string_view text = piece.text;
    while (!text.empty()) {
      const bool blank = text.front() == ' ';
      std::size_t end = blank ? text.find_first_not_of(' ') : text.find(' ');
      if (end == std::string_view::npos) end = text.size();
      if (blank) {
        wrapper.addBlanks(text.substr(0, end), piece.style);
      } else {
        wrapper.addWord(text.substr(0, end), piece.style);
      }
      text.remove_prefix(end);
    }
  }
  return std::move(wrapper).rows();
}

Line& Line::add(std::string_view text, Style style) {
  std::string shown = escapeControls(text);
  width_ += displayWidth(shown);
  // One piece per run of a style, so that each run is coloured once.
  if (!pieces_.empty() && pieces_.back().style == style) {
    pieces_.back().text += shown;
  } else {
    pieces_.push_back({style, std::move(shown)});
  }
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
    if (!frame.cursor || frame.cursor->line != i) {
      // Text to read breaks between words; the line being edited wraps as
      // the terminal does, so that the cursor's column maps onto it.
      std::vector<Line> wrapped = wrapWords(line, columns);
      out += renderRows(wrapped);
      rows += wrapped.size();
      continue;
    }
    out += render(line);
    std::size_t width = line.width();
    const std::size_t column = frame.cursor->column;
    // A line that exactly fills its last row leaves the terminal waiting to
    // wrap; a cursor after its end belongs on the next row, so make that row
    // exist now and count it.
    if (column >= width && width > 0 && width % columns == 0) out += " \r";
    width = std::max(width, column + 1);
    target = CursorAt{rows + column / columns, column % columns};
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
    std::vector<Line> wrapped = wrapWords(line, columns);
    out += renderRows(wrapped) + "\r\n";
    rows += wrapped.size();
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

std::string InlineScreen::renderRows(const std::vector<Line>& rows) const {
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += render(rows[i]);
  }
  return out;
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
