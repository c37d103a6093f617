#include "term/terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pty.h"
#include "term/display.h"

namespace oxel {
namespace {

using testing::Pty;

// Drains the decoder until next() has nothing to give. That also happens in the middle of a
// sequence, so the unfinished bytes stay in the decoder and a later feed can complete them.
std::vector<Key> decodeAll(KeyDecoder& decoder) {
  std::vector<Key> keys;
  while (std::optional<Key> key = decoder.next()) keys.push_back(*key);
  return keys;
}

Key text(std::string t) {
  return {KeyKind::Text, std::move(t)};
}
Key key(KeyKind kind) {
  return {kind, {}};
}

TEST(KeyDecoder, DecodesKeysWholeAndSplitAcrossReads) {
  struct Case {
    const char* bytes;
    std::vector<Key> keys;
  };
  // Escape followed by the letter a is spelled in octal because a hex escape swallows every hex
  // digit after it: \x1ba would be read as one number, not as two characters.
  const Case cases[] = {
      {.bytes = "ab", .keys = {text("a"), text("b")}},
      {.bytes = " ", .keys = {{KeyKind::Space, " "}}},
      {.bytes = "\r\n", .keys = {key(KeyKind::Enter), key(KeyKind::Enter)}},
      {.bytes = "\x7f\x08", .keys = {key(KeyKind::Backspace), key(KeyKind::Backspace)}},
      {.bytes = "\x1b[D\x1b[C\x1b[A\x1b[B",
       .keys = {key(KeyKind::Left), key(KeyKind::Right), key(KeyKind::Up), key(KeyKind::Down)}},
      {.bytes = "\x1bOD\x1bOC\x1bOA\x1bOB",
       .keys = {key(KeyKind::Left), key(KeyKind::Right), key(KeyKind::Up), key(KeyKind::Down)}},
      {.bytes = "\x1b[1;5C", .keys = {key(KeyKind::Right)}},
      {.bytes = "\x1b[H\x1bOH\x1b[1~\x1b[7~\x01", .keys = std::vector<Key>(5, key(KeyKind::Home))},
      {.bytes = "\x1b[F\x1bOF\x1b[4~\x1b[8~\x05", .keys = std::vector<Key>(5, key(KeyKind::End))},
      {.bytes = "\x15\t\x1b[Z\x03\x04",
       .keys = {key(KeyKind::ClearToStart), key(KeyKind::Tab), key(KeyKind::BackTab), key(KeyKind::Interrupt),
                key(KeyKind::EndOfFile)}},
      {.bytes = "é€😀", .keys = {text("é"), text("€"), text("😀")}},
      // Keys nobody bound are swallowed whole, never typed as text.
      {.bytes = "\x1b[3~\x1b[15~\x1bOPx",
       .keys = {key(KeyKind::Unknown), key(KeyKind::Unknown), key(KeyKind::Unknown), text("x")}},
      {.bytes = "\x1a\x1f", .keys = {key(KeyKind::Unknown), key(KeyKind::Unknown)}},
      // Escape followed by something that cannot continue a sequence.
      {.bytes = "\033a", .keys = {key(KeyKind::Escape), text("a")}},
      {.bytes = "\x1b\x1b[A", .keys = {key(KeyKind::Escape), key(KeyKind::Up)}},
      // A malformed sequence does not eat the key after it.
      {.bytes = "\x1b[1\x03", .keys = {key(KeyKind::Unknown), key(KeyKind::Interrupt)}},
      // Bytes that are not UTF-8 (stray, cut short, overlong, surrogate) are dropped one by one.
      {.bytes = "\xff\x80", .keys = {key(KeyKind::Unknown), key(KeyKind::Unknown)}},
      {.bytes = "\xc3(", .keys = {key(KeyKind::Unknown), text("(")}},
      {.bytes = "\xc0\xaf", .keys = {key(KeyKind::Unknown), key(KeyKind::Unknown)}},
      {.bytes = "\xed\xa0\x80", .keys = std::vector<Key>(3, key(KeyKind::Unknown))},
  };
  for (const Case& c : cases) {
    // Built from a C string, so the copy stops at the first NUL; a case cannot hold a zero byte.
    const std::string bytes = c.bytes;
    KeyDecoder whole;
    whole.feed(bytes);
    EXPECT_EQ(decodeAll(whole), c.keys) << testing::stripAnsi(bytes);

    // The same decoder lives through all the bytes and is drained after each one, so a prefix must
    // yield nothing instead of a guess. For "\x1b[D" the first two drains are empty and the third
    // gives Left.
    KeyDecoder split;
    std::vector<Key> keys;
    for (char byte : bytes) {
      split.feed(std::string_view(&byte, 1));
      for (Key& k : decodeAll(split)) keys.push_back(std::move(k));
    }
    EXPECT_EQ(keys, c.keys) << "fed byte by byte: " << testing::stripAnsi(bytes);
  }
}

TEST(KeyDecoder, LoneEscapeWaitsUntilTheCallerGivesUp) {
  KeyDecoder decoder;
  decoder.feed("\x1b");
  EXPECT_EQ(decoder.next(), std::nullopt);
  ASSERT_TRUE(decoder.escapePending());
  EXPECT_EQ(decoder.takePendingEscape(), key(KeyKind::Escape));
  EXPECT_FALSE(decoder.escapePending());

  // A sequence cut short by the wait: Escape, and the rest is ordinary text.
  decoder.feed("\x1b[");
  // No next() ran since the feed, so the two buffered bytes alone must make the escape count as
  // pending.
  ASSERT_TRUE(decoder.escapePending());
  EXPECT_EQ(decoder.takePendingEscape(), key(KeyKind::Escape));
  // Taking the escape removed one byte; the bracket left behind has no escape before it and
  // decodes as plain text.
  EXPECT_EQ(decoder.next(), text("["));

  // A character cut short is no Escape: it just waits for its remaining bytes.
  decoder.feed("\xc3");
  EXPECT_EQ(decoder.next(), std::nullopt);
  EXPECT_FALSE(decoder.escapePending());
  EXPECT_EQ(decoder.takePendingEscape(), std::nullopt);
}

TEST(KeyReader, ReadsKeysFromATerminal) {
  Pty pty;
  Context context;
  // Without raw mode the kernel would hold the bytes back until a newline, and the input sent
  // below has none.
  Result<RawMode> raw = RawMode::enter(context, pty.slave());
  ASSERT_TRUE(raw) << raw.error().text();
  KeyReader reader(context, pty.slave());

  pty.send("a\x1b[Ab");
  for (const Key& expected : {text("a"), key(KeyKind::Up), text("b")}) {
    Result<Key> got = reader.next();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, expected);
  }
  // Nothing follows this byte, so the reader can return Escape only by giving up its wait for the
  // rest of a sequence.
  pty.send("\x1b");
  Result<Key> escape = reader.next();
  ASSERT_TRUE(escape) << escape.error().text();
  EXPECT_EQ(*escape, key(KeyKind::Escape));

  // With the other end gone no key can come, and next() must report an error with a text rather
  // than wait on.
  pty.closeMaster();
  Result<Key> ended = reader.next();
  ASSERT_FALSE(ended);
  EXPECT_FALSE(ended.error().text().empty());
}

TEST(KeyReader, WaitForAKeyEndsWhenTheContextIsCancelled) {
  Pty pty;
  Context context;
  KeyReader reader(context, pty.slave());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    context.cancel();
  });
  Result<Key> key = reader.next();
  canceller.join();
  ASSERT_FALSE(key);
  EXPECT_TRUE(hasKind(key.error(), kCanceled)) << key.error().text();
}

TEST(RawMode, SwitchesKeysOnAndRestoresExactlyAfterwards) {
  Pty pty;
  Context context;
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
  {
    Result<RawMode> raw = RawMode::enter(context, pty.slave());
    ASSERT_TRUE(raw) << raw.error().text();
    RawMode moved = std::move(*raw);  // the mode belongs to whoever holds it last
    termios during{};
    // Read after the move, so a move that restored the settings too early would show up here. The
    // closing brace then ends the mode before the final comparison.
    ASSERT_EQ(tcgetattr(pty.slave(), &during), 0);
    EXPECT_EQ(during.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(during.c_iflag & ICRNL, 0u);
    // With ICANON off, VMIN of 1 makes a read wait for at least one byte instead of returning
    // empty.
    EXPECT_EQ(during.c_cc[VMIN], 1);
    EXPECT_NE(during.c_oflag & OPOST, 0u) << "output processing is left alone";
  }
  termios after{};
  ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
  EXPECT_TRUE(testing::sameAttributes(before, after));
}

// What the signal watcher runs before a signal ends the process puts the
// settings back while the mode is still held; once it is gone, nothing is
// left to run.
TEST(RawMode, SignalCleanupRestoresTheSettingsWhileTheModeLives) {
  Pty pty;
  Context context;
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
  {
    Result<RawMode> raw = RawMode::enter(context, pty.slave());
    ASSERT_TRUE(raw) << raw.error().text();
    context.runSignalCleanups();
    termios restored{};
    ASSERT_EQ(tcgetattr(pty.slave(), &restored), 0);
    EXPECT_TRUE(testing::sameAttributes(before, restored));
  }
  // Settings that differ from the saved ones make a leftover cleanup visible: it would turn ECHO
  // back on and the last comparison would fail.
  termios changed = before;
  changed.c_lflag &= ~tcflag_t(ECHO);
  ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &changed), 0);
  context.runSignalCleanups();
  termios after{};
  ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
  EXPECT_TRUE(testing::sameAttributes(changed, after));
}

TEST(RawMode, RefusesSomethingThatIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  Context context;
  // A pipe end is a valid open descriptor, so the refusal has to come from it not being a
  // terminal, not from a bad descriptor.
  Result<RawMode> raw = RawMode::enter(context, readEnd.get());
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().text(), "the input is not a terminal");
}

TEST(TerminalWidth, AsksTheTerminalAndFallsBackTo80) {
  Pty narrow(33, 10);
  EXPECT_EQ(terminalWidth(narrow.slave()), 33);
  // This terminal answers the size query, but with zero columns; /dev/null below cannot answer at
  // all. Both must end at 80.
  Pty unsized(0, 0);
  EXPECT_EQ(terminalWidth(unsized.slave()), 80);
  UniqueFd devNull(open("/dev/null", O_WRONLY | O_CLOEXEC));
  EXPECT_EQ(terminalWidth(devNull.get()), 80);
}

TEST(DisplayText, WidthCountsTerminalColumns) {
  struct Case {
    std::string_view text;
    std::size_t width;
  };
  // Width is neither bytes nor code points. An e plus the combining accent U+0301 is 1 + 0 = 1
  // column, two CJK characters are 2 + 2 = 4, and the emoji with "!" is 2 + 1 = 3.
  const Case cases[] = {
      {.text = "", .width = 0},          {.text = "abc", .width = 3},  {.text = "é", .width = 1},
      {.text = "e\xcc\x81", .width = 1}, {.text = "日本", .width = 4}, {.text = "😀!", .width = 3},
      {.text = "ｘ", .width = 2},
  };
  for (const Case& c : cases) EXPECT_EQ(displayWidth(c.text), c.width) << c.text;
}

// Every block of wide characters takes two columns, not only the best known
// ones: a name of rockets must fit a progress line as a name of faces does.
// Symbols shown narrow by default stay narrow.
TEST(DisplayText, WideCharactersOfEveryBlockTakeTwoColumns) {
  struct Case {
    const char* block;
    std::string_view text;
    std::size_t width;
  };
  const Case cases[] = {
      {.block = "Transport and Map Symbols", .text = "🚀🛸", .width = 4},
      {.block = "Miscellaneous Technical", .text = "⌚⏰〈", .width = 6},
      {.block = "Miscellaneous Symbols", .text = "☔⚡⛄", .width = 6},
      {.block = "Dingbats", .text = "✅❌➰", .width = 6},
      {.block = "Mahjong and playing cards", .text = "🀄🃏", .width = 4},
      {.block = "Enclosed Alphanumeric and Ideographic Supplements", .text = "🆎🈁", .width = 4},
      {.block = "Geometric Shapes Extended", .text = "🟠", .width = 2},
      {.block = "Symbols and Pictographs Extended-A", .text = "🫠🪐", .width = 4},
      {.block = "Kana Supplement and Tangut", .text = "\U0001B000\U00017000", .width = 4},
      {.block = "CJK Unified Ideographs Extension B", .text = "\U00020000", .width = 2},
      {.block = "narrow by default", .text = "☀↔✓★", .width = 4},
  };
  for (const Case& c : cases) EXPECT_EQ(displayWidth(c.text), c.width) << c.block;
}

}  // namespace
}  // namespace oxel
