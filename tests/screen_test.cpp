#include "term/screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "term/display.h"

namespace oxel {
namespace {

std::vector<std::string> rowTexts(const std::vector<Line>& rows) {
  std::vector<std::string> texts;
  for (const Line& row : rows) {
    std::string text;
    for (const Line::Piece& piece : row.pieces()) text += piece.text;
    texts.push_back(text);
  }
  return texts;
}

TEST(WrapWords, BreaksBetweenWordsAndCutsOnlyWhatCannotFit) {
  struct Case {
    std::string text;
    std::size_t columns;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {.text = "short enough", .columns = 20, .rows = {"short enough"}},
      {.text = "one two three four", .columns = 9, .rows = {"one two", "three", "four"}},
      // The blanks at a break go; blanks inside a row stay.
      {.text = "a  b   c", .columns = 4, .rows = {"a  b", "c"}},
      // Indentation at the start is kept.
      {.text = "  indented text", .columns = 11, .rows = {"  indented", "text"}},
      // A word wider than a row is cut between characters.
      {.text = "x did:plc:aaaaaaaaaaaa y", .columns = 8, .rows = {"x", "did:plc:", "aaaaaaaa", "aaaa y"}},
      // Wide characters count two columns each.
      {.text = "日本語 テキスト", .columns = 7, .rows = {"日本語", "テキス", "ト"}},
      {.text = "", .columns = 10, .rows = {""}},
  };
  for (const Case& c : cases) {
    Line line;
    line.add(c.text, Style::Title);
    EXPECT_EQ(rowTexts(wrapWords(line, c.columns)), c.rows) << c.text << " at " << c.columns;
  }
}

TEST(WrapWords, KeepsEachPiecesStyle) {
  Line line;
  line.add("Title text", Style::Title).add(" ").add("answer", Style::Answer);
  std::vector<Line> rows = wrapWords(line, 10);
  ASSERT_EQ(rows.size(), 2u);
  // A row's words of one style make one piece, coloured once.
  ASSERT_EQ(rows[0].pieces().size(), 1u);
  EXPECT_EQ(rows[0].pieces()[0].text, "Title text");
  EXPECT_EQ(rows[1].pieces().size(), 1u);
  EXPECT_EQ(rows[1].pieces()[0].style, Style::Answer);
  EXPECT_EQ(rows[1].pieces()[0].text, "answer");
}

}  // namespace
}  // namespace oxel
