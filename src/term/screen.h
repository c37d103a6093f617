#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oxel {

// What a piece of text is, for choosing its colour.
enum class Style { Plain, Title, Description, Placeholder, Prompt, Answer, Checked, Error };

// One line of a drawing, before any wrapping, kept as styled pieces.
class Line {
 public:
  struct Piece {
    Style style;
    std::string text;
  };

  // Appends text with its control characters escaped first, so that it cannot
  // drive the terminal and its width stays countable.
  Line& add(std::string_view text, Style style = Style::Plain);

  const std::vector<Piece>& pieces() const { return pieces_; }
  std::size_t width() const { return width_; }

 private:
  std::vector<Piece> pieces_;
  std::size_t width_ = 0;
};

// The line laid out over rows of `columns`, broken at the blanks between
// words; a word wider than a row is cut between characters. The blanks at a
// break are dropped.
std::vector<Line> wrapWords(const Line& line, std::size_t columns);

// Where the text cursor goes: a column counted along an unwrapped line.
struct CursorAt {
  std::size_t line = 0;
  std::size_t column = 0;
};

struct Frame {
  std::vector<Line> lines;
  std::optional<CursorAt> cursor;  // none: the cursor stays hidden
};

// Draws inline below the cursor, never on the alternate screen: lines kept
// above (finished answers) and below them one active area that each draw
// replaces in place. Going back takes the last kept lines off again. Whatever
// active area is left when the object goes away is erased and the cursor is
// shown again, so an abort leaves only the kept lines behind.
class InlineScreen {
 public:
  InlineScreen(int fd, bool colour) : fd_(fd), colour_(colour) {}
  InlineScreen(const InlineScreen&) = delete;
  InlineScreen& operator=(const InlineScreen&) = delete;
  ~InlineScreen();

  // Replaces the active area with `frame`.
  Status draw(const Frame& frame);

  // Replaces the active area with `lines`, which stay; the next draw goes
  // below them.
  Status keep(const std::vector<Line>& lines);

  // Erases the active area and the lines of the last keep(); the next draw
  // goes where they began.
  Status dropKept();

 private:
  std::string moveToActiveTop() const;
  std::string render(const Line& line) const;
  std::string renderRows(const std::vector<Line>& rows) const;
  Status write(const std::string& bytes);

  int fd_;
  bool colour_;
  std::size_t cursorRow_ = 0;  // rows from the top of the active area down to the cursor
  bool activeDrawn_ = false;
  bool cursorHidden_ = false;
  std::vector<std::size_t> keptRows_;  // rows taken by each keep(), oldest first
};

}  // namespace oxel
