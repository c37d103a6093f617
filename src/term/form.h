#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"

namespace oxel {

// A one-line text answer. The field starts with the bound value's current
// text and writes every edit back to it.
struct TextField {
  std::string title{};
  std::string description{};  // empty: no description line
  std::string placeholder{};  // shown only while the field is empty; never the answer
  std::string& value;
  bool masked = false;  // typed characters are drawn as asterisks, never echoed
  // A refused answer is cleared, as a password prompt does, so that the next
  // try starts from nothing; the bound value follows.
  bool clearRefused = false;
  // Runs on Enter; a failure's text is shown under the field and keeps the
  // user there. Empty: every answer is accepted.
  std::function<Status(const std::string&)> validate{};
};

struct Option {
  std::string label;
  std::string value;
  bool checked = false;

  bool operator==(const Option&) const = default;
};

// A list of options to check and uncheck. The options are asked of
// `options` each time the field is shown; the user's checks survive going
// back and forth until the provider's list changes, which starts over from
// it. The bound value holds the checked options' values in option order.
struct MultiSelect {
  std::string title{};
  std::string description{};
  std::function<std::vector<Option>()> options{};
  std::vector<std::string>& value;
  std::function<Status(const std::vector<std::string>&)> validate{};
};

using Field = std::variant<TextField, MultiSelect>;

struct Group {
  Field field;
  bool hidden = false;  // skipped, both going forward and going back
};

struct Form {
  std::vector<Group> groups;
};

// The user quit the form.
inline constexpr ErrorKind kUserAborted{"user aborted"};

// Asks the shown fields one after another, reading keys from `inFd` (a
// terminal, put in raw mode meanwhile) and drawing on `outFd` below the
// cursor. Enter or Tab submits a field, which then stays visible as one line
// of title and answer; Shift-Tab returns to the previous field. Ctrl-C ends the form with kUserAborted ("user
// aborted"); the input ending or failing ends it with an error of its own,
// and the context being cancelled (a signal sent from elsewhere, since the
// terminal sends Ctrl-C as a key meanwhile) with canceledError().
// Colour is used unless the environment sets NO_COLOR to a non-empty value.
Status runForm(const Form& form, const Context& context, const Environment& environment, int inFd, int outFd);

}  // namespace oxel
