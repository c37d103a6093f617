/*
 * Drives the interactive form the way a user would, over a pseudo-terminal. FormOnPty runs
 * runForm() on a second thread at the slave side; the test sends key bytes from the master side
 * and replays what the form wrote into a VirtualScreen, to compare the visible text and the
 * cursor. A test waits for started() before it types and calls finish() once, which joins the
 * thread and gives the form's Status. The answers arrive in variables bound to the form, so these
 * must live until the thread has ended.
 */
#include "term/form.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "pty.h"
#include "virtual_screen.h"

namespace oxel {
namespace {

using testing::Pty;
using testing::VirtualScreen;

constexpr std::string_view kUp = "\x1b[A";
constexpr std::string_view kDown = "\x1b[B";
constexpr std::string_view kBackTab = "\x1b[Z";
constexpr std::string_view kCtrlC = "\x03";

// A form running in a thread of its own on the slave side of a pty; the test
// types on the master side and watches what the form draws.
class FormOnPty {
 public:
  // The thread keeps a reference to the form, so the form must outlive this object. The
  // environment starts empty, so colour does not depend on the NO_COLOR of the machine running the
  // test.
  explicit FormOnPty(const Form& form, int columns = 80,
                     Environment environment = Environment(Environment::Variables{}))
      : columns_(columns), pty_(columns, 24), environment_(std::move(environment)) {
    // Read before the thread starts, while the terminal is still as the form will find it.
    EXPECT_EQ(tcgetattr(pty_.slave(), &initial_), 0);
    thread_ =
        std::thread([this, &form] { result_ = runForm(form, context_, environment_, pty_.slave(), pty_.slave()); });
  }
  FormOnPty(const FormOnPty&) = delete;
  FormOnPty& operator=(const FormOnPty&) = delete;
  ~FormOnPty() {
    // After finish() the thread is joined already. Otherwise it must be joined here, since
    // destroying a joinable std::thread ends the program.
    if (!thread_.joinable()) return;
    if (!hungUp_) pty_.send(kCtrlC);  // a test that failed half-way must not hang here
    thread_.join();
  }

  Pty& pty() { return pty_; }

  // Waits for the first drawing; from then on the terminal is in raw mode
  // and typed keys reach the form.
  ::testing::AssertionResult started() {
    return pty_.waitUntil([](const std::string& out) { return out.find("\x1b[?25l") != std::string::npos; },
                          "the first drawing");
  }

  void type(std::string_view keys) { pty_.send(keys); }

  // The flag keeps the destructor from sending to the closed master and finish() from reading it.
  void hangUp() {
    pty_.closeMaster();
    hungUp_ = true;
  }

  // As a signal sent from elsewhere does.
  void cancel() { context_.cancel(); }

  // Whether the form left the terminal attributes exactly as it found them.
  ::testing::AssertionResult terminalRestored() const {
    if (!finalAttributesRead_) return ::testing::AssertionFailure() << "no attributes after the form";
    return testing::sameAttributes(initial_, final_);
  }

  // Both count from zero: {1, 2} is the second row, just after the "> " prompt.
  struct Cursor {
    int row;
    int column;
  };

  // Waits until the screen shows exactly `expected`, and the cursor is at
  // `cursor` when one is given.
  ::testing::AssertionResult shows(const std::string& expected, std::optional<Cursor> cursor = std::nullopt) {
    // Each check replays the whole output so far from a blank screen, because a cursor movement
    // only has a meaning on top of what came before. The screen needs the same size as the pty, or
    // lines would wrap elsewhere.
    auto matches = [&](const std::string& out) {
      VirtualScreen screen(columns_, 24);
      screen.feed(out);
      return screen.text() == expected &&
             (!cursor || (screen.cursorRow() == cursor->row && screen.cursorColumn() == cursor->column));
    };
    ::testing::AssertionResult seen = pty_.waitUntil(matches, "the screen\n" + expected);
    if (seen) return seen;
    const VirtualScreen now = screen();
    return ::testing::AssertionFailure() << "the screen shows\n"
                                         << now.text() << "\nwith the cursor at " << now.cursorRow() << ","
                                         << now.cursorColumn() << " instead of\n"
                                         << expected;
  }

  VirtualScreen screen() {
    VirtualScreen screen(columns_, 24);
    screen.feed(pty_.output());
    return screen;
  }

  // Waits for the form to end. Everything it drew is read before this
  // returns, so later checks of the screen see the final state.
  Status finish() {
    thread_.join();
    // Read after the join, when the form can change nothing more, and while the slave is still
    // open. After a hang-up the call may fail, and terminalRestored() then reports that.
    finalAttributesRead_ = tcgetattr(pty_.slave(), &final_) == 0;
    // Reading the master comes to its end only once the slave is closed, so this has to come
    // before readToEnd().
    pty_.closeSlave();
    EXPECT_TRUE(hungUp_ || pty_.readToEnd());
    return *result_;
  }

 private:
  int columns_;
  Context context_;
  Pty pty_;
  Environment environment_;
  termios initial_{};
  termios final_{};
  bool finalAttributesRead_ = false;
  bool hungUp_ = false;
  // Written by the form's thread and read by finish() after the join, so it needs no lock.
  std::optional<Status> result_;
  std::thread thread_;
};

// Wraps one text field as a group of its own. The field is bound to the caller's string and not to
// a copy, which is how a test sees the answer. Without a validator the std::function stays empty.
Group textGroup(std::string title, std::string& value, std::function<Status(const std::string&)> validate = {}) {
  return Group{TextField{.title = std::move(title), .value = value, .validate = std::move(validate)}};
}

TEST(FormText, EditingKeysGiveTheBoundValue) {
  struct Case {
    std::string_view start;
    std::string_view keys;
    std::string_view value;
  };
  // "abc", Left twice and X gives "aXbc"; "abcd", Left twice and \x15 removes what is before the
  // cursor and leaves "cd". Backspace takes a whole character, so "né" becomes "n" though é is two
  // bytes. A start value has the cursor at its end: "ab", Left and X gives "aXb". The row with
  // \033c uses octal, since a hex escape would take the c as a digit.
  const Case cases[] = {
      {.start = "", .keys = "abc", .value = "abc"},
      {.start = "", .keys = "a b", .value = "a b"},
      {.start = "", .keys = "abc\x7f", .value = "ab"},
      {.start = "", .keys = "abc\x08\x08", .value = "a"},
      {.start = "", .keys = "\x7f\x1b[Da", .value = "a"},
      {.start = "", .keys = "abc\x1b[D\x1b[DX", .value = "aXbc"},
      {.start = "", .keys = "ab\x1b[D\x1b[C\x1b[CX", .value = "abX"},
      {.start = "", .keys = "abc\x01X\x05Y", .value = "XabcY"},
      {.start = "", .keys = "abc\x1b[HX\x1b[FY", .value = "XabcY"},
      {.start = "", .keys = "ab\x1bOHX\x1b[4~Y", .value = "XabY"},
      {.start = "", .keys = "abcd\x1b[D\x1b[D\x15", .value = "cd"},
      {.start = "", .keys = "né\x7f", .value = "n"},
      {.start = "", .keys = "éa\x1b[D\x1b[DX", .value = "Xéa"},
      {.start = "", .keys = "日本\x1b[D語", .value = "日語本"},
      {.start = "", .keys = "ab\x1b[3~\x1b[15~\033c", .value = "abc"},
      {.start = "old", .keys = "", .value = "old"},
      {.start = "old", .keys = "\x15new", .value = "new"},
      {.start = "ab", .keys = "\x1b[DX", .value = "aXb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start " << c.start << ", keys " << testing::stripAnsi(c.keys));
    std::string value(c.start);
    const Form form{{textGroup("Name:", value)}};
    FormOnPty run(form);
    ASSERT_TRUE(run.started());
    run.type(std::string(c.keys) + "\r");
    Status status = run.finish();
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(value, c.value);
    // A finished field shrinks to its title and answer; an empty answer leaves the title alone.
    const std::string summary = c.value.empty() ? "Name:" : "Name: " + std::string(c.value);
    EXPECT_TRUE(run.shows(summary));
  }
}

TEST(FormText, PlaceholderShowsOnlyWhileEmptyAndIsNeverTheAnswer) {
  std::string handle;
  const Form form{{Group{TextField{.title = "Handle", .placeholder = "eg. alice.example", .value = handle}}}};
  FormOnPty run(form);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.shows("Handle\n> eg. alice.example", {{1, 2}})) << "the cursor waits before the placeholder";

  run.type("b");
  ASSERT_TRUE(run.shows("Handle\n> b"));
  run.type("\x7f");
  ASSERT_TRUE(run.shows("Handle\n> eg. alice.example"));
  run.type("\r");
  ASSERT_TRUE(run.finish());
  EXPECT_EQ(handle, "");
  EXPECT_TRUE(run.shows("Handle"));
}

TEST(FormText, ValidatorMessageKeepsTheUserOnTheField) {
  std::string word, next;
  std::vector<std::string> validated;
  auto noBadWords = [&](const std::string& answer) -> Status {
    validated.push_back(answer);
    if (answer == "bad") return fail("bad is not allowed");
    return {};
  };
  const Form form{
      {Group{TextField{.title = "Word", .description = "One word only", .value = word, .validate = noBadWords}},
       textGroup("Next", next)}};
  FormOnPty run(form);
  ASSERT_TRUE(run.started());
  run.type("bad\r");
  ASSERT_TRUE(run.shows("Word\nOne word only\n> bad\nbad is not allowed"));
  // Enter without a change must ask the validator again. The screen looks the same before and
  // after, so the wait below can match at once; the second "bad" in validated is what proves the
  // call.
  run.type("\r");
  ASSERT_TRUE(run.shows("Word\nOne word only\n> bad\nbad is not allowed"));

  run.type("\x15good\r");
  ASSERT_TRUE(run.shows("Word good\nNext\n>"));
  run.type("\r");
  ASSERT_TRUE(run.finish());
  EXPECT_EQ(word, "good");
  EXPECT_EQ(validated, (std::vector<std::string>{"bad", "bad", "good"}));
}

TEST(FormText, MaskedAnswerIsNeverEchoed) {
  std::string password;
  const Form form{{Group{TextField{.title = "Secret:", .value = password, .masked = true}}}};
  FormOnPty run(form);
  ASSERT_TRUE(run.started());
  run.type("QZY\x7fV");
  ASSERT_TRUE(run.shows("Secret:\n> ***"));
  run.type("\x1b[D\x1b[DW");  // editing inside the mask still works
  // Q, Z, Y, a Backspace and V leave QZV. Two steps left put the cursor after the Q, and W makes
  // it QWZV: four stars, with the cursor at column 2 + 2 = 4.
  ASSERT_TRUE(run.shows("Secret:\n> ****", {{1, 4}}));
  run.type("\r");
  ASSERT_TRUE(run.finish());
  EXPECT_EQ(password, "QWZV");
  EXPECT_TRUE(run.shows("Secret: ****"));
  // The raw output is searched, so a letter that was drawn and then overwritten counts too, as
  // does the deleted Y. The title holds none of these capitals; a new title or drawing sequence
  // with one of them would fail this test.
  for (char typed : std::string("QZYVW")) {
    EXPECT_EQ(run.pty().output().find(typed), std::string::npos) << typed << " reached the terminal";
  }
}

TEST(FormText, RefusedAnswerIsClearedWhenTheFieldAsksSo) {
  std::string password;
  std::vector<std::string> tried;
  auto onlyRight = [&](const std::string& answer) -> Status {
    tried.push_back(answer);
    if (answer != "right") return fail("refused, try again");
    return {};
  };
  const Form form{{Group{TextField{.title = "Secret:",
                                   .placeholder = "enter skips",
                                   .value = password,
                                   .masked = true,
                                   .clearRefused = true,
                                   .validate = onlyRight}}}};
  FormOnPty run(form);
  ASSERT_TRUE(run.started());
  // Had the refused text stayed, typing "right" next would give "wrongright". With the field empty
  // again, the placeholder returns and the cursor is back at column 2.
  run.type("wrong\r");
  ASSERT_TRUE(run.shows("Secret:\n> enter skips\nrefused, try again", {{1, 2}}));
  EXPECT_EQ(password, "");
  run.type("right\r");
  ASSERT_TRUE(run.finish());
  EXPECT_EQ(password, "right");
  EXPECT_EQ(tried, (std::vector<std::string>{"wrong", "right"}));
}

std::vector<Option> greekOptions() {
  // Each option has the label shown, the value stored and whether it starts checked.
  return {{"Alpha", "a", true}, {"Beta", "b", true}, {"Gamma", "c", false}};
}

TEST(FormSelect, MovesTogglesAndConfirms) {
  std::vector<std::string> picked;
  std::vector<std::vector<std::string>> validated;
  const Form form{{Group{MultiSelect{.title = "Pick",
                                     .options = greekOptions,
                                     .value = picked,
                                     .validate = [&](const std::vector<std::string>& values) -> Status {
                                       validated.push_back(values);
                                       return {};
                                     }}}}};
  FormOnPty run(form);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.shows("Pick\n> [x] Alpha\n  [x] Beta\n  [ ] Gamma"));

  // Down past the end and Up past the top stay on the last and first option.
  run.type(std::string(kDown) + " " + std::string(kDown) + std::string(kDown) + std::string(kDown) + "x");
  // The first Down goes to Beta and the space unchecks it. Of the next three Downs the first
  // reaches Gamma and the others stay there; x then checks it, as a space would.
  ASSERT_TRUE(run.shows("Pick\n  [x] Alpha\n  [ ] Beta\n> [x] Gamma"));
  run.type(std::string(kUp) + std::string(kUp) + std::string(kUp));
  ASSERT_TRUE(run.shows("Pick\n> [x] Alpha\n  [ ] Beta\n  [x] Gamma"));
  run.type("\r");
  ASSERT_TRUE(run.finish());
  // The stored values follow the order of the options, while the summary below shows the labels.
  EXPECT_EQ(picked, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(validated, (std::vector<std::vector<std::string>>{{"a", "c"}}));
  EXPECT_TRUE(run.shows("Pick Alpha, Gamma"));
}

TEST(FormSelect, ValidatorRefusalKeepsTheUserThere) {
  std::vector<std::string> picked;
  auto atLeastOne = [](const std::vector<std::string>& values) -> Status {
    if (values.empty()) return fail("at least one is required");
    return {};
  };
  const Form form{{Group{MultiSelect{.title = "Pick",
                                     .options = [] { return std::vector<Option>{{"Alpha", "a", true}}; },
                                     .value = picked,
                                     .validate = atLeastOne}}}};
  FormOnPty run(form);
  ASSERT_TRUE(run.started());
  // The space unchecks the only option, so Enter offers an empty list and is refused.
  run.type(" \r");
  ASSERT_TRUE(run.shows("Pick\n> [ ] Alpha\nat least one is required"));
  run.type(" \r");
  ASSERT_TRUE(run.finish());
  EXPECT_EQ(picked, (std::vector<std::string>{"a"}));
}

TEST(FormSelect, OptionsAreRebuiltOnlyWhenTheProviderListChanged) {
  std::string names;
  std::vector<std::string> picked;
  auto fromNames = [&] {
    std::vector<Option> options;
    // With "a,b" the pieces start at 0 and 2, and the next start, 4, is past the size of 3. The <=
    // lets an empty text, or one ending in a comma, give a last option with an empty name.
    for (std::size_t start = 0; start <= names.size();) {
      // find() gives npos for the last piece, so it is capped at the end of the text. Without
      // that, comma + 1 would wrap to 0 and the loop would never end.
      const std::size_t comma = std::min(names.find(',', start), names.size());
      const std::string name = names.substr(start, comma - start);
      options.push_back({name, "id-" + name, true});
      start = comma + 1;
    }
    return options;
  };
  const Form form{
      {textGroup("Names", names), Group{MultiSelect{.title = "Confirm", .options = fromNames, .value = picked}}}};
  FormOnPty run(form);
  ASSERT_TRUE(run.started());
  run.type("a,b\r");
  ASSERT_TRUE(run.shows("Names a,b\nConfirm\n> [x] a\n  [x] b"));
  run.type(std::string(kDown) + " ");
  ASSERT_TRUE(run.shows("Names a,b\nConfirm\n  [x] a\n> [ ] b"));

  // Back and forward with the same names: the unchecked option stays unchecked.
  run.type(kBackTab);
  ASSERT_TRUE(run.shows("Names\n> a,b"));
  run.type("\r");
  // The marks survive, but the cursor starts again at the first option.
  ASSERT_TRUE(run.shows("Names a,b\nConfirm\n> [x] a\n  [ ] b"));

  // Different names: the options start over from the provider.
  run.type(kBackTab);
  ASSERT_TRUE(run.shows("Names\n> a,b"));
  run.type(",c\r");
  // The user's uncheck of b is dropped along with the old list, and b is checked again.
  ASSERT_TRUE(run.shows("Names a,b,c\nConfirm\n> [x] a\n  [x] b\n  [x] c"));
  run.type("\r");
  ASSERT_TRUE(run.finish());
  EXPECT_EQ(picked, (std::vector<std::string>{"id-a", "id-b", "id-c"}));
  EXPECT_TRUE(run.shows("Names a,b,c\nConfirm a, b, c"));
}

TEST(FormNavigation, HiddenGroupsAreSkippedBothWays) {
  std::string first, hidden = "untouched", third;
  Form form{{textGroup("First", first), textGroup("Hidden", hidden), textGroup("Third", third)}};
  form.groups[1].hidden = true;
  FormOnPty run(form);
  ASSERT_TRUE(run.started());
  run.type(std::string(kBackTab) + "x");  // nothing before the first field
  ASSERT_TRUE(run.shows("First\n> x"));
  run.type("\r");
  ASSERT_TRUE(run.shows("First x\nThird\n>"));

  // Edits made before going back are kept when the field comes round again.
  run.type("zz" + std::string(kBackTab));
  // Going back from Third lands on First, past the hidden group between them.
  ASSERT_TRUE(run.shows("First\n> x"));
  run.type("\r");
  ASSERT_TRUE(run.shows("First x\nThird\n> zz"));
  run.type("\r");
  ASSERT_TRUE(run.finish());
  EXPECT_EQ(first, "x");
  EXPECT_EQ(third, "zz");
  EXPECT_EQ(hidden, "untouched");
  // Searches everything written, not just the last screen. Escape sequences are stripped first,
  // since one inside the title would hide a match.
  EXPECT_EQ(testing::stripAnsi(run.pty().output()).find("Hidden"), std::string::npos);
  EXPECT_TRUE(run.screen().unknown().empty());
}

TEST(FormAbort, CtrlCAbortsAnywhereAndRestoresTheTerminal) {
  struct Case {
    const char* name;
    std::string keysBefore;  // typed before Ctrl-C
    std::string screenAfter;
  };
  // Enter accepts the preset "abc" and then "secret", shown as six stars. What belongs to the
  // field in progress, such as the "abcabc" of the first row or the validator's message, is gone
  // after the abort.
  const Case cases[] = {
      {.name = "text field", .keysBefore = "abc", .screenAfter = ""},
      {.name = "masked field", .keysBefore = "\rsecret", .screenAfter = "Name abc"},
      {.name = "multi-select",
       .keysBefore = "\r\r" + std::string(kDown) + " ",
       .screenAfter = "Name abc\nPassword ******"},
      {.name = "after a validator refusal", .keysBefore = "\r\r\r\r", .screenAfter = "Name abc\nPassword ******"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "abc", password = "secret";
    std::vector<std::string> picked;
    const Form form{{
        textGroup("Name", name),
        Group{TextField{.title = "Password", .value = password, .masked = true}},
        Group{MultiSelect{.title = "Pick",
                          .options = greekOptions,
                          .value = picked,
                          .validate = [](const std::vector<std::string>&) -> Status { return fail("never"); }}},
    }};
    FormOnPty run(form);
    ASSERT_TRUE(run.started());
    run.type(c.keysBefore);
    // Sent through the same pty, so it is read after the keys before it and needs no wait.
    run.type(kCtrlC);
    Status status = run.finish();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "user aborted");
    EXPECT_TRUE(hasKind(status.error(), kUserAborted));
    EXPECT_TRUE(run.terminalRestored());
    EXPECT_TRUE(run.shows(c.screenAfter)) << "only the finished answers stay";
    EXPECT_TRUE(run.screen().cursorVisible());
  }
}

TEST(FormErrors, WriteFailureEndsTheFormWithTheTerminalRestored) {
  Pty pty;
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
  // Writing to a descriptor opened only for reading fails, while the input is a working terminal,
  // so the error can only come from the output side.
  UniqueFd readOnly(open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::string name;
  const Form form{{textGroup("Name", name)}};
  Context context;
  Status status = runForm(form, context, Environment(Environment::Variables{}), pty.slave(), readOnly.get());
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text().starts_with("writing to the terminal: ")) << status.error().text();
  EXPECT_FALSE(hasKind(status.error(), kUserAborted));
  termios after{};
  ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
  EXPECT_TRUE(testing::sameAttributes(before, after));
}

TEST(FormErrors, CancelledContextEndsTheFormWithTheTerminalRestored) {
  std::string name;
  const Form form{{textGroup("Name", name)}};
  FormOnPty run(form);
  ASSERT_TRUE(run.started());
  run.type("ab");
  // Makes sure the form has drawn the keys before it is cancelled. No further key follows, so the
  // cancellation alone has to end the wait for input.
  ASSERT_TRUE(run.pty().waitFor("ab"));
  run.cancel();
  Status status = run.finish();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "interrupted");
  EXPECT_TRUE(hasKind(status.error(), kCanceled));
  EXPECT_TRUE(run.terminalRestored());
}

TEST(FormErrors, InputThatIsNoTerminalOrEndsIsAnError) {
  std::string name;
  const Form form{{textGroup("Name", name)}};

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  Context context;
  Status notTerminal = runForm(form, context, Environment(Environment::Variables{}), readEnd.get(), writeEnd.get());
  ASSERT_FALSE(notTerminal);
  EXPECT_EQ(notTerminal.error().text(), "the input is not a terminal");

  FormOnPty run(form);
  ASSERT_TRUE(run.started());
  run.hangUp();
  Status hungUp = run.finish();
  ASSERT_FALSE(hungUp);
  // Losing the terminal must not look like the user's Ctrl-C to a caller. The wording of the error
  // is left open.
  EXPECT_FALSE(hasKind(hungUp.error(), kUserAborted));
  EXPECT_FALSE(hungUp.error().text().empty());
}

TEST(FormColour, NoColorTurnsColourSequencesOff) {
  struct Case {
    std::optional<std::string> noColor;
    bool colour;
  };
  // A NO_COLOR that is set but empty counts as unset, as the common convention has it.
  const Case cases[] = {
      {.noColor = std::nullopt, .colour = true}, {.noColor = "1", .colour = false}, {.noColor = "", .colour = true}};
  // Matches only sequences ending in m, which set colour and style. Cursor movement and erasing
  // are still allowed without colour.
  const std::regex sgr("\x1b\\[[0-9;]*m");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.noColor ? "NO_COLOR=" + *c.noColor : "NO_COLOR unset");
    Environment::Variables variables;
    if (c.noColor) variables.emplace("NO_COLOR", *c.noColor);
    std::string name;
    std::vector<std::string> picked;
    const Form form{{Group{TextField{.title = "Name",
                                     .placeholder = "eg. x",
                                     .value = name,
                                     .validate = [](const std::string& s) -> Status {
                                       return s.empty() ? fail("required") : Status{};
                                     }}},
                     Group{MultiSelect{.title = "Pick", .options = greekOptions, .value = picked}}}};
    FormOnPty run(form, 80, Environment(std::move(variables)));
    ASSERT_TRUE(run.started());
    // The empty answer brings out the refusal, and the keys after it the option list and the
    // summaries, so all of these drawings are in the output that is searched.
    run.type("\r");
    ASSERT_TRUE(run.shows("Name\n> eg. x\nrequired"));
    run.type("n\r\r");
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(std::regex_search(run.pty().output(), sgr), c.colour);
    EXPECT_TRUE(run.shows("Name n\nPick Alpha, Beta"));
  }
}

TEST(FormDrawing, WrappedLinesAreRedrawnInPlace) {
  constexpr int kColumns = 20;
  std::string text, next;
  const Form form{{textGroup("A title longer than twenty", text), textGroup("Next", next)}};
  FormOnPty run(form, kColumns);
  ASSERT_TRUE(run.started());
  run.type("0123456789abcdefghijklmnopqrstuvwxyz");
  // The title breaks between words after 19 columns, the input after exactly 20: the prompt takes
  // 2 and "0" to "h" take 18, and the other 18 characters go on the next row.
  ASSERT_TRUE(run.shows("A title longer than\ntwenty\n> 0123456789abcdefgh\nijklmnopqrstuvwxyz"));

  // "> " and 18 characters fill the row exactly: the cursor sits on the next one.
  run.type(std::string(18, '\x7f'));
  ASSERT_TRUE(run.shows("A title longer than\ntwenty\n> 0123456789abcdefgh", {{3, 0}}));

  run.type("\x7f\x01");
  // One more Backspace leaves 17 characters, and \x01 goes to the first of them, right after the
  // prompt.
  ASSERT_TRUE(run.shows("A title longer than\ntwenty\n> 0123456789abcdefg", {{2, 2}}));

  // The wrapped answer stays above the next field, broken between words, and
  // going back removes it whole.
  run.type("\r");
  // With the space between them, "twenty" and the 17 characters would need 24 columns, so the
  // answer gets its own row. Going back has to erase all three rows of this summary.
  ASSERT_TRUE(run.shows("A title longer than\ntwenty\n0123456789abcdefg\nNext\n>"));
  run.type(kBackTab);
  ASSERT_TRUE(run.shows("A title longer than\ntwenty\n> 0123456789abcdefg"));
  run.type("\r\r");
  ASSERT_TRUE(run.finish());
  EXPECT_TRUE(run.shows("A title longer than\ntwenty\n0123456789abcdefg\nNext"));
  EXPECT_TRUE(run.screen().unknown().empty());
}

}  // namespace
}  // namespace oxel
