#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oxel {

// A help flag was parsed: the help is printed, and nothing else is wrong.
inline constexpr ErrorKind kHelpRequested{"help requested"};

// A flag value of a kind of its own, such as a repeatable list. `set`
// receives each occurrence's text in command-line order; `text` renders the
// current value for the help listing.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Status set(std::string_view text) = 0;
  virtual std::string text() const = 0;
};

// One command's flags. Flags are bound to variables the caller owns, which
// must outlive the set. Parse errors and help go to the error stream given at
// construction and come back as error values; nothing here ends the process.
class FlagSet {
 public:
  FlagSet(std::string name, std::FILE* err);
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;

  // The value `target` holds now is the flag's default.
  void stringFlag(const std::string& name, std::string& target, std::string help);
  void valueFlag(const std::string& name, FlagValue& value, std::string help);
  // A switch: on when given without a value (or with "=true").
  void boolFlag(const std::string& name, bool& target, std::string help);
  // A flag whose value is optional: given alone it sets `alone`, and a value
  // of its own comes only after "=", so that the argument after it is never
  // taken for one. Listed in the help as a switch is.
  void optionalValueFlag(const std::string& name, FlagValue& value, std::string alone, std::string help);

  // Parses flags up to the first positional argument and returns the
  // positional arguments. A help flag prints the help and fails with
  // kHelpRequested; any other mistake prints its message and the
  // help and fails with that message.
  Result<std::vector<std::string>> parse(const std::vector<std::string>& args);

  // "Usage of NAME:" and every flag in alphabetical order.
  std::string help() const;

  // What a newcomer reads after the flags when help is asked for: what the
  // command does, its arguments and examples. A mistake on the command line
  // shows the flags alone, so that its message and hint stay in view.
  void setGuide(std::string guide) { guide_ = std::move(guide); }

 private:
  struct Flag {
    FlagValue* value;
    std::string kind;  // shown after the name in the help: "string" or "value"; "" for a switch
    std::string help;
    std::string defaultText;
    std::string alone;  // the value of the flag given alone; empty: it needs one
  };

  // Outcome of looking at one argument: take another, or stop with the
  // positional arguments starting at `next`.
  enum class Step { Continue, Stop };
  Result<Step> parseOne(const std::vector<std::string>& args, std::size_t& next);
  Result<Step> setFlag(std::string_view name, const std::vector<std::string>& args, std::size_t& next,
                       std::optional<std::string_view> inlineValue);
  Error failWithHelp(std::string message, std::string hint = {}) const;
  std::vector<std::string> names() const;
  void printHelp() const;

  std::string name_;
  std::string guide_;
  std::FILE* err_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::unique_ptr<FlagValue>> ownedValues_;
};

FlagSet newFlagSet(std::string name, std::FILE* err);

// Flags come before the positional arguments, so an argument after the first
// of them that starts with "-" (other than "-" alone) was meant as a flag and
// would be taken as one more operand: an error naming it, with where flags
// go. `operands` names the positional arguments, as "files".
Status checkNoLateFlags(const std::vector<std::string>& positional, std::string_view operands);

// An explicit help request is a success; every other status passes unchanged.
Status silenceHelp(Status status);

}  // namespace oxel
