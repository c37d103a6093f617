#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace oxel::testing {

// A small terminal that keeps a grid of cells, so that tests can assert on
// what a user would see after in-place redraws rather than on the bytes that
// produced it. It understands printable UTF-8 (one cell per character),
// CR, LF, BS, cursor movement (CSI A/B/C/D/H), erasing (CSI J/K), cursor
// visibility (CSI ?25l/h) and ignores colours (CSI m). Lines wrap the way
// common terminals do: writing the last column leaves the cursor there until
// the next character moves it on. Anything else is recorded in unknown().
class VirtualScreen {
 public:
  VirtualScreen(int columns, int rows);

  void feed(std::string_view bytes);

  // The rows from the top to the last one with text, trailing spaces removed,
  // joined by "\n".
  std::string text() const;
  int cursorRow() const { return row_; }
  int cursorColumn() const { return column_; }
  bool cursorVisible() const { return cursorVisible_; }
  const std::vector<std::string>& unknown() const { return unknown_; }

 private:
  std::size_t controlSequence(std::string_view bytes);
  void applyCsi(std::string_view parameters, char final);
  void put(std::string character);
  void lineFeed();
  void eraseBelow();
  void eraseRight();

  int columns_;
  int rows_;
  std::vector<std::vector<std::string>> cells_;
  int row_ = 0;
  int column_ = 0;
  bool wrapPending_ = false;
  bool cursorVisible_ = true;
  std::vector<std::string> unknown_;
};

}  // namespace oxel::testing
