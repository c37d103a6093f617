/*
 * Checks the upload progress output from the text up: first the functions that turn byte counts,
 * durations and state structs into one line, then the displays that decide when such a line is
 * written, and last how the drawing style is chosen. Time is passed into the displays as offsets
 * from a fixed start, so rate limits are checked to the millisecond without sleeping. Display
 * output goes to a captured stream or a pseudo-terminal, and several tests replay it on a virtual
 * screen to see what stays visible. The inner scopes matter: a display has to be destroyed before
 * its final output is examined.
 */
#include "term/progress.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "captured_stream.h"
#include "pty.h"
#include "term/display.h"
#include "virtual_screen.h"

namespace oxel {
namespace {

using namespace std::chrono_literals;
using testing::CapturedStream;
constexpr std::int64_t kMiB = 1 << 20;
// Sixty-four bits wide because 3 * kGiB, used below, is 3221225472 and would overflow a 32-bit
// int.
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// Sizes step by 1024 and show one decimal from KiB up, while plain bytes have none: 1536 / 1024
// gives "1.5 KiB".
TEST(ProgressFormat, BytesAndDurations) {
  struct BytesCase {
    std::int64_t bytes;
    std::string want;
  };
  const BytesCase bytes[] = {
      {.bytes = 0, .want = "0 B"},
      {.bytes = 1023, .want = "1023 B"},
      {.bytes = 1024, .want = "1.0 KiB"},
      {.bytes = 1536, .want = "1.5 KiB"},
      // Just below a unit rounds up into it rather than to "1024.0 KiB".
      {.bytes = kMiB - 1, .want = "1.0 MiB"},
      {.bytes = 64 * kMiB, .want = "64.0 MiB"},
      {.bytes = std::int64_t{5} << 40, .want = "5.0 TiB"},
  };
  for (const BytesCase& c : bytes) EXPECT_EQ(formatBytes(c.bytes), c.want) << c.bytes;
  EXPECT_EQ(formatRate(3.5 * kMiB), "3.5 MiB/s");

  struct DurationCase {
    std::chrono::seconds duration;
    std::string want;
  };
  // Minutes gain a leading zero only when hours are shown: 3723 s is 3600 + 2 * 60 + 3, so
  // "1:02:03", while 7 s is "0:07". A negative duration is held at zero.
  const DurationCase durations[] = {{.duration = 0s, .want = "0:00"},
                                    {.duration = 7s, .want = "0:07"},
                                    {.duration = 750s, .want = "12:30"},
                                    {.duration = 3723s, .want = "1:02:03"},
                                    {.duration = -5s, .want = "0:00"}};
  for (const DurationCase& c : durations) EXPECT_EQ(formatClockTime(c.duration), c.want) << c.duration.count();
}

// The state's fields are name, entry number, bytes sent, total and elapsed time; entry 0 leaves
// out the "entry N" prefix. 16 MiB in 2 s is 8 MiB/s, so the remaining 48 MiB need 6 s. For the
// tiny file, 695 bytes at 5 B/s take 139 s, shown as 2:19. With one byte left the percentage is
// cut down to 99 and the time left still reads 0:01, not 0:00.
TEST(ProgressLine, ShowsNameAmountsPercentRateAndTimeLeft) {
  struct Case {
    ProgressState state;
    std::string want;
  };
  const Case cases[] = {
      // The figures keep their widest width, so that nothing moves from frame to frame.
      {.state = {"big.img", 0, 16 * kMiB, 64 * kMiB, 2s},
       .want = "big.img    16.0 MiB / 64.0 MiB   25%  8.0 MiB/s  0:06 left"},
      {.state = {"big.img", 3, 16 * kMiB, 64 * kMiB, 2s},
       .want = "entry 3  big.img    16.0 MiB / 64.0 MiB   25%  8.0 MiB/s  0:06 left"},
      // Nothing sent yet: no rate to tell, so no time left either.
      {.state = {"big.img", 0, 0, 64 * kMiB, 0s}, .want = "big.img         0 B / 64.0 MiB    0%"},
      // The percentage reaches 100 only with the last byte.
      {.state = {"big.img", 0, 64 * kMiB - 1, 64 * kMiB, 1s},
       .want = "big.img    64.0 MiB / 64.0 MiB   99%  64.0 MiB/s  0:01 left"},
      // Every byte is out: the instance has the next word, not a falling rate.
      {.state = {"big.img", 0, 64 * kMiB, 64 * kMiB, 9s},
       .want = "big.img    64.0 MiB / 64.0 MiB  100%  waiting for the instance"},
      // A small file's amounts are as wide as its size.
      {.state = {"tiny", 0, 5, 700, 1s}, .want = "tiny    5 B / 700 B    0%  5 B/s  2:19 left"},
      // A name cannot draw on the terminal.
      {.state = {"a\x1b[2J\nb", 0, 0, 64 * kMiB, 0s}, .want = "a\\x1b[2J\\nb         0 B / 64.0 MiB    0%"},
  };
  // A hundred columns hold each of these lines whole, so no case here depends on cutting.
  for (const Case& c : cases) EXPECT_EQ(progressLine(c.state, 100, false), c.want);
}

// A redraw returns to the start of the row and clears that row alone, so a line that wrapped would
// leave its upper part behind. Keeping one column free prevents the wrap.
TEST(ProgressLine, NeverFillsTheLastColumn) {
  const std::string path = "release/2024/images/nanopi-zero2/sdcard-with-a-long-name.img";
  ProgressState state{path, 12, 16 * kMiB, 64 * kMiB, 2s};
  for (int columns : {120, 80, 60, 40, 20, 5, 1}) {
    std::string line = progressLine(state, columns, false);
    SCOPED_TRACE(line);
    // The widest line allowed is columns - 1, so a terminal of one column gets an empty line.
    EXPECT_LE(displayWidth(line), static_cast<std::size_t>(std::max(columns - 1, 0)));
  }
  // The end of the path is what stays readable, and on a narrow terminal
  // the rate and time left give way to it.
  EXPECT_EQ(progressLine(state, 80, false),
            "entry 12  …anopi-zero2/sdcard-with-a-long-name.img    16.0 MiB / 64.0 MiB   25%");
  // This fills exactly 59 columns: 10 for the entry prefix, 20 for the cut name with its ellipsis,
  // and 29 for the amounts and percentage with their padding.
  EXPECT_EQ(progressLine(state, 60, false), "entry 12  …ith-a-long-name.img    16.0 MiB / 64.0 MiB   25%");
  // A short name that fits whole leaves room for them where they fit at their widest.
  EXPECT_EQ(progressLine({"big.img", 0, 16 * kMiB, 64 * kMiB, 2s}, 60, false), "big.img    16.0 MiB / 64.0 MiB   25%");
  // At 60 columns the full line would take 58 and fit, yet rate and time left are dropped, because
  // room is reserved for their widest form. Otherwise they would come and go as the figures change
  // length. At 70 the reserved room is there.
  EXPECT_EQ(progressLine({"big.img", 0, 16 * kMiB, 64 * kMiB, 2s}, 70, false),
            "big.img    16.0 MiB / 64.0 MiB   25%  8.0 MiB/s  0:06 left");
}

// The name is cut to room that depends on the terminal's width and the file
// alone, so it stays put while the figures change, up to the wait for the
// instance after the last byte.
TEST(ProgressLine, TheNameIsCutTheSameWayOnEveryFrame) {
  const std::string path = "release/2024/images/nanopi-zero2/sdcard-with-a-long-name.img";
  const std::int64_t total = 3 * kGiB / 2;
  // The steps run through B, MiB and GiB amounts and end one byte short of the total and then on
  // it, so the changes of unit, of digit count and to the waiting text are all covered.
  const std::int64_t sents[] = {0, 900, 1023 * 1024 + 1000, 9 * kMiB, 100 * kMiB, 1000 * kMiB, total - 1, total};
  for (int columns : {40, 80, 200}) {
    std::string firstName;
    std::size_t firstAmountsAt = 0;
    for (std::size_t i = 0; i < std::size(sents); ++i) {
      const std::string line = progressLine({path, 0, sents[i], total, std::chrono::seconds(i * 7)}, columns, false);
      SCOPED_TRACE(line);
      EXPECT_LE(displayWidth(line), static_cast<std::size_t>(columns - 1));
      // With entry number 0 the line begins with the name, and this path holds no double space, so
      // the first one marks where the name ends.
      const std::size_t amountsAt = line.find("  ");
      const std::string name = line.substr(0, amountsAt);
      if (i == 0) {
        firstName = name;
        firstAmountsAt = amountsAt;
      }
      EXPECT_EQ(name, firstName) << "at " << columns << " columns";
      // Twelve is the two-space gap plus an amount padded to ten columns, the width of something
      // like "1023.9 KiB". The slash therefore stays in place whether the amount is "0 B" or "1.5
      // GiB".
      EXPECT_EQ(line.find(" / 1.5 GiB"), firstAmountsAt + 12) << "the amounts moved";
    }
  }
}

// The name is bold and the percentage cyan, with its padding inside the coloured part. Removing
// the sequences must give back the plain line exactly, so colour may not influence cutting or
// spacing.
TEST(ProgressLine, ColourAddsOnlySgrSequences) {
  ProgressState state{"big.img", 2, 16 * kMiB, 64 * kMiB, 2s};
  std::string coloured = progressLine(state, 100, true);
  EXPECT_NE(coloured.find("\x1b[1mbig.img\x1b[0m"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\x1b[36m 25%\x1b[0m"), std::string::npos) << coloured;
  EXPECT_EQ(testing::stripAnsi(coloured), progressLine(state, 100, false));
}

// Counts frames by the total each one prints. This holds only while the amount sent is not itself
// shown as "64.0 MiB", which would count one frame twice.
std::size_t redraws(const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = text.find("64.0 MiB"); at != std::string::npos; at = text.find("64.0 MiB", at + 1)) ++count;
  return count;
}

using OwnedStream = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// The display draws because the style says so, which lets these tests use a captured stream in
// place of a terminal.
constexpr ProgressStyle kTerminal{.enabled = true, .colour = false};

// The interval runs from the last frame drawn, not from the last update. The first update draws at
// 10 ms; 109 ms is 99 ms later and is skipped, while 110 ms draws although an update came just 1
// ms before. The same happens at 209 and 210 ms, and 1000 ms gives the fourth frame.
TEST(ProgressDisplay, RedrawsAtMostTenTimesASecondAndErasesAtTheEnd) {
  CapturedStream err;
  const auto start = ProgressDisplay::Clock::time_point{};
  {
    ProgressDisplay progress(err.get(), kTerminal, "big.img", 0, 64 * kMiB, start);
    progress.update(0, start + 10ms);
    EXPECT_EQ(redraws(err.text()), 1u);
    for (auto at : {20ms, 50ms, 109ms}) progress.update(kMiB, start + at);
    EXPECT_EQ(redraws(err.text()), 1u);
    progress.update(2 * kMiB, start + 110ms);
    EXPECT_EQ(redraws(err.text()), 2u);
    for (auto at : {120ms, 150ms, 209ms}) progress.update(3 * kMiB, start + at);
    EXPECT_EQ(redraws(err.text()), 2u);
    progress.update(4 * kMiB, start + 210ms);
    progress.update(5 * kMiB, start + 1000ms);
    EXPECT_EQ(redraws(err.text()), 4u);
  }
  const std::string written = err.text();
  // Carriage return followed by erase to end of line, written when the display leaves its scope.
  EXPECT_TRUE(written.ends_with("\r\x1b[K")) << written;
  testing::VirtualScreen screen(80, 24);
  screen.feed(written);
  EXPECT_EQ(screen.text(), "");
  // The cursor has to be back at the left edge so that whatever is printed next starts a clean
  // line.
  EXPECT_EQ(screen.cursorColumn(), 0);
}

TEST(ProgressDisplay, WritesNothingForSmallBodiesOrAwayFromATerminal) {
  struct Case {
    ProgressStyle style;
    std::int64_t total;
  };
  // The first case is one byte under the minimum size with drawing enabled; the second is a large
  // body with drawing disabled. Either condition alone must silence the display.
  const Case cases[] = {
      {.style = kTerminal, .total = kProgressMinBytes - 1},
      {.style = ProgressStyle{.enabled = false, .colour = false}, .total = 64 * kMiB},
  };
  for (const Case& c : cases) {
    CapturedStream err;
    const auto start = ProgressDisplay::Clock::time_point{};
    {
      ProgressDisplay progress(err.get(), c.style, "big.img", 1, c.total, start);
      // Updates come 100 ms apart over two seconds, so the redraw limit cannot be the reason for
      // the silence.
      for (int tenth = 1; tenth <= 20; ++tenth) progress.update(tenth * kMiB / 4, start + tenth * 100ms);
    }
    // Read after the display is gone, so a stray erase sequence from its destructor would fail
    // here too.
    EXPECT_EQ(err.text(), "") << c.total;
  }
}

// A terminal made narrower during an upload gets lines that fit its new width.
TEST(ProgressDisplay, FollowsTheTerminalsWidth) {
  testing::Pty pty(100, 24);
  // The stream gets its own duplicate of the descriptor, because fclose closes what it was given
  // and must not close the one held by the pty.
  OwnedStream terminal(fdopen(dup(pty.slave()), "w"), &std::fclose);
  ASSERT_NE(terminal, nullptr);
  const auto start = ProgressDisplay::Clock::time_point{};
  {
    ProgressDisplay progress(terminal.get(), kTerminal, "release/images/sdcard.img", 0, 64 * kMiB, start);
    progress.update(16 * kMiB, start + 1s);
    // 16 MiB in one second leaves 48 MiB, hence three seconds. Waiting for this text ensures the
    // first frame was drawn at the old width before the resize.
    ASSERT_TRUE(pty.waitFor("0:03 left"));
    pty.resize(30, 24);
    pty.send("");
    progress.update(32 * kMiB, start + 2s);
    ASSERT_TRUE(pty.waitFor("32.0 MiB / 64.0 MiB"));
  }
  const std::string& output = pty.output();
  // Finds the second frame by its amount, steps back to the erase sequence that opened it and
  // skips those four bytes. The next carriage return belongs to the following erase, so the text
  // is cut there.
  std::string last = output.substr(output.rfind("\r\x1b[K", output.find("32.0 MiB")) + 4);
  last = last.substr(0, last.find('\r'));
  EXPECT_LE(displayWidth(last), 29u) << last;
}

// The parts take 61 columns in full, 45 without the note on totals and 34 without the rate. Widths
// of 56 and 40 leave 55 and 39 usable, so each forces out one more part.
TEST(BatchProgressLine, ShowsFilesBytesAndRateAndFitsTheWidth) {
  const BatchProgressState state{.filesDone = 12, .sent = 3 * kMiB, .elapsed = 2s};
  EXPECT_EQ(batchProgressLine(state, 80, false), "batch  12 files done  3.0 MiB sent  1.5 MiB/s  totals unknown");
  EXPECT_EQ(batchProgressLine({.filesDone = 1, .sent = 0, .elapsed = 1s}, 80, false),
            "batch  1 file done  0 B sent  0 B/s  totals unknown");
  EXPECT_EQ(batchProgressLine(state, 56, false), "batch  12 files done  3.0 MiB sent  1.5 MiB/s");
  // The rate goes first, then the line is cut; the last column stays free.
  EXPECT_EQ(batchProgressLine(state, 40, false), "batch  12 files done  3.0 MiB sent");
  for (int columns : {30, 10, 1, 0}) {
    std::string line = batchProgressLine(state, columns, false);
    // For zero columns the bound becomes a width below 1, so the line must be empty just as for
    // one column.
    EXPECT_LT(displayWidth(line), static_cast<std::size_t>(std::max(columns, 1))) << columns;
  }
  EXPECT_EQ(testing::stripAnsi(batchProgressLine(state, 80, true)), batchProgressLine(state, 80, false));
}

// 3 of 12 MiB is 25%, and the other 9 MiB at 1.5 MiB/s take 6 s. When the total is zero bytes the
// percentage comes from files instead, 1 of 4, and with a rate of zero no time left is shown.
TEST(BatchProgressLine, WithTotalsShowsHowFarAlongAndTheTimeLeft) {
  const BatchTotals totals{.files = 40, .bytes = 12 * kMiB};
  const BatchProgressState state{.filesDone = 12, .sent = 3 * kMiB, .elapsed = 2s, .totals = totals};
  EXPECT_EQ(batchProgressLine(state, 80, false), "batch  12/40 files  3.0 MiB / 12.0 MiB  25%  1.5 MiB/s  0:06 left");
  // The time left goes first, then the rate, then the percentage.
  EXPECT_EQ(batchProgressLine(state, 60, false), "batch  12/40 files  3.0 MiB / 12.0 MiB  25%  1.5 MiB/s");
  // 43 columns with the percentage, which fits the 44 usable ones; the rate would bring it to 54.
  // At 40 columns the percentage goes as well, leaving 38.
  EXPECT_EQ(batchProgressLine(state, 45, false), "batch  12/40 files  3.0 MiB / 12.0 MiB  25%");
  EXPECT_EQ(batchProgressLine(state, 40, false), "batch  12/40 files  3.0 MiB / 12.0 MiB");
  // Files without bytes (all empty) count by files.
  EXPECT_EQ(batchProgressLine({.filesDone = 1, .elapsed = 1s, .totals = BatchTotals{.files = 4}}, 80, false),
            "batch  1/4 files  0 B / 0 B  25%  0 B/s");
}

TEST(BatchSummaryLine, NamesFilesBytesTimeRateAndRetries) {
  EXPECT_EQ(batchSummaryLine({.filesDone = 12, .sent = 3 * kMiB, .elapsed = 2s}, 0),
            "batch: 12 files, 3.0 MiB in 0:02 (1.5 MiB/s), 0 retries");
  // The time is rounded for show, but the rate uses the exact value: 512 bytes over 1.5 s is 341
  // B/s, where 2 s would give 256. Counts of one take the singular.
  EXPECT_EQ(batchSummaryLine({.filesDone = 1, .sent = 512, .elapsed = 1500ms}, 1),
            "batch: 1 file, 512 B in 0:02 (341 B/s), 1 retry");
  // Entries left out as already recorded are done, but not sent: they are
  // counted apart from the files, also when there were none.
  EXPECT_EQ(batchSummaryLine({.filesDone = 12, .sent = 3 * kMiB, .elapsed = 2s}, 0, 3),
            "batch: 9 files, 3.0 MiB in 0:02 (1.5 MiB/s), 0 retries, 3 skipped");
  // Passing a skipped count of zero still prints "0 skipped"; only leaving the argument out
  // removes that part.
  EXPECT_EQ(batchSummaryLine({.filesDone = 2, .sent = 0, .elapsed = 1s}, 0, 0),
            "batch: 2 files, 0 B in 0:01 (0 B/s), 0 retries, 0 skipped");
}

TEST(BatchProgressDisplay, SummaryReplacesTheLineOnATerminalOnly) {
  const auto start = BatchProgressDisplay::Clock::time_point{};
  CapturedStream err;
  {
    BatchProgressDisplay progress(err.get(), kTerminal, BatchTotals{.files = 2, .bytes = 2048}, start);
    // Reported after the first second, so a progress line is already on the screen when finish is
    // called and the summary has to replace it.
    progress.addSent(2048, start + 1500ms);
    progress.fileDone(start + 1700ms);
    progress.fileDone(start + 1900ms);
    progress.finish(0, std::nullopt, start + 2s);
  }
  testing::VirtualScreen screen(80, 24);
  screen.feed(err.text());
  EXPECT_EQ(screen.text(), "batch: 2 files, 2.0 KiB in 0:02 (1.0 KiB/s), 0 retries");

  CapturedStream away;
  {
    // A default style does not draw, and that covers the summary as well as the line, even with
    // retries to report.
    BatchProgressDisplay progress(away.get(), ProgressStyle{}, BatchTotals{.files = 1, .bytes = 1}, start);
    progress.fileDone(start + 2s);
    progress.finish(3, std::nullopt, start + 3s);
  }
  EXPECT_EQ(away.text(), "");
}

// Nothing for the first second, then at most ten redraws a second from
// whichever thread reports, and nothing left on the screen at the end.
TEST(BatchProgressDisplay, WaitsASecondThenRedrawsAtMostTenTimesASecond) {
  CapturedStream err;
  const auto start = BatchProgressDisplay::Clock::time_point{};
  {
    // Without totals the line takes its "files done ... sent" form, which the searches below rely
    // on.
    BatchProgressDisplay progress(err.get(), kTerminal, std::nullopt, start);
    progress.addSent(16 * 1024, start + 100ms);
    progress.fileDone(start + 900ms);
    EXPECT_EQ(err.text(), "");
    // Reports during the silent second are still counted: this first frame shows both 16 KiB
    // amounts and the file finished at 900 ms.
    progress.addSent(16 * 1024, start + 1000ms);
    EXPECT_NE(err.text().find("1 file done  32.0 KiB sent"), std::string::npos) << err.text();
    progress.fileDone(start + 1050ms);
    EXPECT_EQ(err.text().find("2 files done"), std::string::npos);
    // Exactly 100 ms after the last frame. The count jumps from 1 to 3 because the file reported
    // at 1050 ms was added without a redraw.
    progress.fileDone(start + 1100ms);
    EXPECT_NE(err.text().find("3 files done  32.0 KiB sent"), std::string::npos) << err.text();
    // Erasing by hand and then destroying the display must still leave an empty screen.
    progress.erase();
    EXPECT_TRUE(err.text().ends_with("\r\x1b[K"));
  }
  testing::VirtualScreen screen(80, 24);
  screen.feed(err.text());
  EXPECT_EQ(screen.text(), "");

  CapturedStream away;
  {
    BatchProgressDisplay progress(away.get(), ProgressStyle{}, std::nullopt, start);
    // Three seconds of reports go past both the initial wait and the redraw limit, so only the
    // style keeps this quiet.
    for (int tenth = 1; tenth <= 30; ++tenth) progress.fileDone(start + tenth * 100ms);
  }
  EXPECT_EQ(away.text(), "");
}

// The style depends on two things: whether the stream is a terminal, and NO_COLOR in the
// environment passed in. An empty NO_COLOR counts as unset, and turning colour off does not turn
// drawing off.
TEST(ProgressStyle, DrawsOnlyOnATerminalAndHonoursNoColor) {
  testing::Pty pty(80, 24);
  OwnedStream terminal(fdopen(dup(pty.slave()), "w"), &std::fclose);
  ASSERT_NE(terminal, nullptr);
  OwnedStream file(std::tmpfile(), &std::fclose);
  ASSERT_NE(file, nullptr);
  struct Case {
    std::optional<std::string> noColor;
    bool colour;
  };
  for (const Case& c : {Case{.noColor = std::nullopt, .colour = true}, Case{.noColor = "", .colour = true},
                        Case{.noColor = "1", .colour = false}}) {
    Environment::Variables variables;
    if (c.noColor) variables["NO_COLOR"] = *c.noColor;
    const Environment environment(variables);
    ProgressStyle onTerminal = ProgressStyle::forStream(terminal.get(), environment);
    EXPECT_TRUE(onTerminal.enabled);
    EXPECT_EQ(onTerminal.colour, c.colour);
    EXPECT_FALSE(ProgressStyle::forStream(file.get(), environment).enabled);
  }
}

}  // namespace
}  // namespace oxel
