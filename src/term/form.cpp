/*
 * Runs a form in the terminal one field at a time, writing answers into the caller's bound values
 * as they are edited, so a form given up halfway may leave them changed. askAll walks the groups
 * that are not hidden, ask picks the editor for the field, and askWith loops over drawing a frame,
 * reading a key and acting on it. A text editor starts afresh from the bound value on each visit,
 * while a multi-select's options outlive its editor in SelectMemory. Going forward keeps one line
 * on screen and going back drops one.
 */
#include "term/form.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "base/quote.h"
#include "term/display.h"
#include "term/screen.h"
#include "term/terminal.h"

namespace oxel {
namespace {

constexpr std::string_view kPrompt = "> ";

enum class Move { Forward, Back };

// What a key means for the field being asked, beside editing it.
enum class Step { Edit, Submit, Back, Abort };

struct Session {
  InlineScreen& screen;
  KeyReader& keys;
};

// A multi-select's options as the user left them, and the provider's list
// they were built from, kept across visits to the field.
struct SelectMemory {
  std::vector<Option> provided;
  std::vector<Option> options;
};

bool isContinuationByte(char c) {
  // UTF-8 marks every byte after a character's first with the top bits 10: in "é" (C3 A9), A9 & C0
  // is 80 but C3 & C0 is C0.
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The text typed into a field, with the cursor as a byte offset that always
// sits on a character boundary.
struct LineEdit {
  std::string text;
  std::size_t cursor = 0;

  std::size_t previousBoundary() const {
    std::size_t at = cursor;
    // Steps off the current boundary, then over continuation bytes: from 2 in "é" to 1, then 0. At
    // 0 it stays.
    if (at > 0) --at;
    while (at > 0 && isContinuationByte(text[at])) --at;
    return at;
  }

  std::size_t nextBoundary() const {
    std::size_t at = cursor;
    if (at < text.size()) ++at;
    while (at < text.size() && isContinuationByte(text[at])) ++at;
    return at;
  }

  // Applies an editing key; true when the text changed.
  bool apply(const Key& key) {
    switch (key.kind) {
      case KeyKind::Text:
      case KeyKind::Space:
        text.insert(cursor, key.text);
        cursor += key.text.size();
        return true;
      case KeyKind::Backspace: {
        if (cursor == 0) return false;
        const std::size_t from = previousBoundary();
        text.erase(from, cursor - from);
        cursor = from;
        return true;
      }
      case KeyKind::ClearToStart:
        if (cursor == 0) return false;
        text.erase(0, cursor);
        cursor = 0;
        return true;
      case KeyKind::Left:
        cursor = previousBoundary();
        return false;
      case KeyKind::Right:
        cursor = nextBoundary();
        return false;
      case KeyKind::Home:
        cursor = 0;
        return false;
      case KeyKind::End:
        cursor = text.size();
        return false;
      default:
        return false;
    }
  }
};

Step stepFor(const Key& key, bool canGoBack) {
  switch (key.kind) {
    case KeyKind::Interrupt:
      return Step::Abort;
    case KeyKind::Enter:
    case KeyKind::Tab:
      return Step::Submit;
    case KeyKind::BackTab:
      // On the first field Shift-Tab becomes an edit, which both editors ignore, so Back comes
      // only where there is a field to return to.
      return canGoBack ? Step::Back : Step::Edit;
    default:
      return Step::Edit;
  }
}

Error userAborted() {
  return Error("user aborted", kUserAborted);
}

template <class T>
Status check(const std::function<Status(const T&)>& validate, const T& answer) {
  return validate ? validate(answer) : Status{};
}

void addHeader(std::vector<Line>& lines, const std::string& title, const std::string& description) {
  lines.push_back(Line().add(title, Style::Title));
  if (!description.empty()) lines.push_back(Line().add(description, Style::Description));
}

void addError(std::vector<Line>& lines, const std::optional<std::string>& error) {
  if (error) lines.push_back(Line().add(*error, Style::Error));
}

// The finished field as it stays on screen: its title and its answer.
Line summaryLine(const std::string& title, const std::string& answer) {
  Line line;
  line.add(title, Style::Title);
  if (!answer.empty()) line.add(" ").add(answer, Style::Answer);
  return line;
}

// Asking for a text: the line being edited, drawn plainly or masked.
class TextEditor {
 public:
  explicit TextEditor(const TextField& field) : field_(field), edit_{field.value, field.value.size()} {}

  Frame frame(const std::optional<std::string>& error) const {
    Frame frame;
    addHeader(frame.lines, field_.title, field_.description);
    Line input;
    input.add(kPrompt, Style::Prompt);
    const std::string_view beforeCursor = std::string_view(edit_.text).substr(0, edit_.cursor);
    frame.cursor = CursorAt{frame.lines.size(), input.width() + displayWidth(escapeControls(shown(beforeCursor)))};
    if (edit_.text.empty()) {
      input.add(field_.placeholder, Style::Placeholder);
    } else {
      input.add(shown(edit_.text));
    }
    frame.lines.push_back(std::move(input));
    addError(frame.lines, error);
    return frame;
  }

  void edit(const Key& key) {
    if (edit_.apply(key)) field_.value = edit_.text;
  }

  Status validate() const { return check(field_.validate, edit_.text); }
  // Without clearRefused the answer stays to be corrected; with it, the editor and the bound value
  // are emptied together so they do not drift apart.
  void refused() {
    if (!field_.clearRefused) return;
    edit_ = LineEdit{};
    field_.value.clear();
  }
  Line summary() const { return summaryLine(field_.title, shown(edit_.text)); }

 private:
  std::string shown(std::string_view text) const {
    // One asterisk stands for a character, not a byte, so a masked "é" takes one column. The
    // cursor position and the summary go through here too, which keeps them in step with the drawn
    // text.
    return field_.masked ? std::string(characterCount(text), '*') : std::string(text);
  }

  // The field is const, but its value member is a reference, so edits still reach the caller's
  // string.
  const TextField& field_;
  LineEdit edit_;
};

std::vector<std::string> checkedValues(const std::vector<Option>& options) {
  std::vector<std::string> values;
  for (const Option& option : options) {
    if (option.checked) values.push_back(option.value);
  }
  return values;
}

std::string checkedLabels(const std::vector<Option>& options) {
  std::string labels;
  for (const Option& option : options) {
    if (!option.checked) continue;
    if (!labels.empty()) labels += ", ";
    labels += option.label;
  }
  return labels;
}

// Takes the provider's list; the user's earlier checks stay unless it changed.
void refreshOptions(const MultiSelect& field, SelectMemory& memory) {
  std::vector<Option> fresh = field.options ? field.options() : std::vector<Option>{};
  // Compared with the list as provided, not with memory.options: if A came unchecked and the user
  // checked it, the same list next time must not look changed and undo the check.
  if (fresh == memory.provided) return;
  memory.options = fresh;
  memory.provided = std::move(fresh);
}

// Asking for a selection: a highlight that moves over the options, and the
// options' checks, which live on in the field's memory.
class SelectEditor {
 public:
  SelectEditor(const MultiSelect& field, SelectMemory& memory) : field_(field), options_(memory.options) {
    refreshOptions(field, memory);
    // Whatever the bound value held is replaced here; only the options' own checks decide what
    // starts selected.
    field_.value = checkedValues(options_);
  }

  Frame frame(const std::optional<std::string>& error) const {
    Frame frame;
    addHeader(frame.lines, field_.title, field_.description);
    for (std::size_t i = 0; i < options_.size(); ++i) {
      const Option& option = options_[i];
      Line line;
      line.add(i == highlighted_ ? kPrompt : "  ", Style::Prompt);
      line.add(option.checked ? "[x] " : "[ ] ", option.checked ? Style::Checked : Style::Plain);
      frame.lines.push_back(std::move(line.add(option.label)));
    }
    if (options_.empty()) frame.lines.push_back(Line().add("  (nothing to choose from)", Style::Description));
    addError(frame.lines, error);
    return frame;
  }

  void edit(const Key& key) {
    const bool toggle = key.kind == KeyKind::Space || (key.kind == KeyKind::Text && key.text == "x");
    // With no options both highlighted_ and the size are 0, so the test keeps the toggle from
    // indexing an empty list.
    if (toggle && highlighted_ < options_.size()) {
      options_[highlighted_].checked = !options_[highlighted_].checked;
      field_.value = checkedValues(options_);
    }
    if (key.kind == KeyKind::Up && highlighted_ > 0) --highlighted_;
    if (key.kind == KeyKind::Down && highlighted_ + 1 < options_.size()) ++highlighted_;
  }

  Status validate() const { return check(field_.validate, field_.value); }
  void refused() {}
  Line summary() const { return summaryLine(field_.title, checkedLabels(options_)); }

 private:
  const MultiSelect& field_;
  std::vector<Option>& options_;
  std::size_t highlighted_ = 0;
};

// Draws the field, reads a key and acts on it until the user leaves the
// field: forward once its validator accepts the answer, or back.
template <class Editor>
Result<Move> askWith(Editor& editor, bool canGoBack, Session& session) {
  // Set by a refused submit and kept through later edits until the next refusal replaces it or the
  // field is left.
  std::optional<std::string> error;
  for (;;) {
    if (Status drawn = session.screen.draw(editor.frame(error)); !drawn) return fail(drawn.error());
    Result<Key> key = session.keys.next();
    if (!key) return fail(key.error());
    switch (stepFor(*key, canGoBack)) {
      case Step::Abort:
        return fail(userAborted());
      case Step::Back:
        return Move::Back;
      case Step::Submit:
        if (Status valid = editor.validate(); !valid) {
          error = valid.error().text();
          editor.refused();
          break;
        }
        if (Status kept = session.screen.keep({editor.summary()}); !kept) return fail(kept.error());
        return Move::Forward;
      case Step::Edit:
        editor.edit(*key);
        break;
    }
  }
}

Result<Move> ask(const Field& field, SelectMemory& memory, bool canGoBack, Session& session) {
  if (const auto* text = std::get_if<TextField>(&field)) {
    TextEditor editor(*text);
    return askWith(editor, canGoBack, session);
  }
  SelectEditor editor(std::get<MultiSelect>(field), memory);
  return askWith(editor, canGoBack, session);
}

std::vector<std::size_t> shownGroups(const Form& form) {
  std::vector<std::size_t> shownIndexes;
  for (std::size_t i = 0; i < form.groups.size(); ++i) {
    if (!form.groups[i].hidden) shownIndexes.push_back(i);
  }
  return shownIndexes;
}

Status askAll(const Form& form, Session& session) {
  // Fixed before the first question: a hidden flag changed later does not alter the path.
  const std::vector<std::size_t> order = shownGroups(form);
  // Sized for hidden groups too, since it is indexed by a group's place in the form, not in order.
  std::vector<SelectMemory> memory(form.groups.size());
  std::size_t at = 0;
  while (at < order.size()) {
    const std::size_t group = order[at];
    Result<Move> move = ask(form.groups[group].field, memory[group], at > 0, session);
    if (!move) return fail(move.error());
    if (*move == Move::Forward) {
      ++at;
      continue;
    }
    // The line to drop is the previous field's, kept when it was answered. With groups 0 and 2
    // shown, going back from 2 lands on 0. The decrement cannot pass zero, because Back needs at >
    // 0.
    if (Status dropped = session.screen.dropKept(); !dropped) return dropped;
    --at;
  }
  return {};
}

}  // namespace

Status runForm(const Form& form, const Context& context, const Environment& environment, int inFd, int outFd) {
  // Declared before the screen and the key reader, so it is destroyed after both, once askAll has
  // returned.
  Result<RawMode> raw = RawMode::enter(context, inFd);
  if (!raw) return fail(raw.error());
  InlineScreen screen(outFd, colourWanted(environment));
  KeyReader keys(context, inFd);
  Session session{screen, keys};
  return askAll(form, session);
}

}  // namespace oxel
