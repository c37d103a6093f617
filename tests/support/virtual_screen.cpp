/*
 * Interprets terminal output byte by byte and applies it to a grid of cells. feed splits the input
 * into control characters, escape sequences and text; controlSequence finds the end of a sequence
 * and applyCsi carries it out, while put writes characters and lineFeed moves down or scrolls.
 * row_ and column_ count from 0 and stay inside the grid, which lets put index cells_ unchecked,
 * so the screen needs at least one row and one column.
 */
#include "virtual_screen.h"

#include <algorithm>
#include <charconv>

#include "term/display.h"

namespace oxel::testing {
namespace {

// Parsing stops at the first non-digit, so "3;5" gives 3. An empty, zero or non-numeric parameter
// such as "?25" gives the fallback.
int firstParameter(std::string_view parameters, int fallback) {
  int value = 0;
  const auto [end, error] = std::from_chars(parameters.data(), parameters.data() + parameters.size(), value);
  if (error != std::errc() || value == 0) return fallback;
  static_cast<void>(end);
  return value;
}

int secondParameter(std::string_view parameters, int fallback) {
  const std::size_t semicolon = parameters.find(';');
  if (semicolon == std::string_view::npos) return fallback;
  return firstParameter(parameters.substr(semicolon + 1), fallback);
}

}  // namespace

VirtualScreen::VirtualScreen(int columns, int rows)
    : columns_(columns),
      rows_(rows),
      cells_(static_cast<std::size_t>(rows), std::vector<std::string>(static_cast<std::size_t>(columns), " ")) {}

void VirtualScreen::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const char byte = bytes[0];
    std::size_t used = 1;
    if (byte == '\x1b') {
      used = controlSequence(bytes);
    } else if (byte == '\r') {
      column_ = 0;
      wrapPending_ = false;
    } else if (byte == '\n') {
      lineFeed();
    } else if (byte == '\b') {
      column_ = std::max(0, column_ - 1);
      wrapPending_ = false;
    } else if (static_cast<unsigned char>(byte) < 0x20) {
      unknown_.push_back(std::string(1, byte));
    } else {
      const Utf8Char c = decodeUtf8(bytes);
      // An invalid byte takes one cell by itself, and decoding resumes at the byte after it.
      used = c.status == Utf8Status::Valid ? c.length : 1;
      put(std::string(bytes.substr(0, used)));
    }
    // controlSequence reports 2 even for a lone ESC at the end of the input, hence the limit.
    bytes.remove_prefix(std::min(used, bytes.size()));
  }
}

std::size_t VirtualScreen::controlSequence(std::string_view bytes) {
  if (bytes.size() < 2 || bytes[1] != '[') {
    unknown_.push_back(std::string(bytes.substr(0, 2)));
    return 2;
  }
  // The first byte from 0x40 to 0x7E ends the sequence: in "ESC[12;5H" that is H at index 6, so 7
  // bytes are used.
  std::size_t i = 2;
  while (i < bytes.size() && (bytes[i] < 0x40 || bytes[i] > 0x7E)) ++i;
  // Nothing is carried over to the next feed, so a sequence has to arrive whole in one call.
  if (i == bytes.size()) {
    unknown_.push_back(std::string(bytes));
    return i;
  }
  applyCsi(bytes.substr(2, i - 2), bytes[i]);
  return i + 1;
}

void VirtualScreen::applyCsi(std::string_view parameters, char final) {
  wrapPending_ = false;
  const int n = firstParameter(parameters, 1);
  switch (final) {
    case 'A':
      row_ = std::max(0, row_ - n);
      return;
    case 'B':
      row_ = std::min(rows_ - 1, row_ + n);
      return;
    case 'C':
      column_ = std::min(columns_ - 1, column_ + n);
      return;
    case 'D':
      column_ = std::max(0, column_ - n);
      return;
    case 'H':
      // Positions on the wire count from 1: "3;5" becomes row 2, column 4, and values beyond the
      // screen land on its last row or column.
      row_ = std::min(rows_, n) - 1;
      column_ = std::min(columns_, secondParameter(parameters, 1)) - 1;
      return;
    case 'J':
      if (parameters.empty() || parameters == "0") return eraseBelow();
      break;
    case 'K':
      if (parameters.empty() || parameters == "0") return eraseRight();
      break;
    case 'm':
      return;
    case 'l':
    case 'h':
      if (parameters == "?25") {
        cursorVisible_ = final == 'h';
        return;
      }
      break;
    default:
      break;
  }
  unknown_.push_back("\x1b[" + std::string(parameters) + final);
}

void VirtualScreen::put(std::string character) {
  // On a screen three columns wide, "abc" leaves the cursor on c with the wrap pending; only a
  // following "d" moves to the next row and lands in column 0.
  if (wrapPending_) {
    column_ = 0;
    lineFeed();
  }
  cells_[static_cast<std::size_t>(row_)][static_cast<std::size_t>(column_)] = std::move(character);
  if (column_ == columns_ - 1) {
    wrapPending_ = true;
  } else {
    ++column_;
  }
}

void VirtualScreen::lineFeed() {
  wrapPending_ = false;
  if (row_ < rows_ - 1) {
    ++row_;
    return;
  }
  // On the last row the grid scrolls instead: the top row is lost, a blank one joins at the bottom
  // and row_ stays.
  cells_.erase(cells_.begin());
  cells_.emplace_back(static_cast<std::size_t>(columns_), " ");
}

void VirtualScreen::eraseBelow() {
  eraseRight();
  for (std::size_t r = static_cast<std::size_t>(row_) + 1; r < cells_.size(); ++r) {
    std::fill(cells_[r].begin(), cells_[r].end(), " ");
  }
}

void VirtualScreen::eraseRight() {
  auto& line = cells_[static_cast<std::size_t>(row_)];
  std::fill(line.begin() + column_, line.end(), " ");
}

std::string VirtualScreen::text() const {
  std::vector<std::string> lines;
  for (const auto& row : cells_) {
    std::string line;
    for (const std::string& cell : row) line += cell;
    // For a blank row the search yields npos, and npos + 1 wraps to 0, which erases the whole
    // line.
    line.erase(line.find_last_not_of(' ') + 1);
    lines.push_back(std::move(line));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += "\n";
    joined += lines[i];
  }
  return joined;
}

}  // namespace oxel::testing
