/*
 * Parses a command's flags into variables owned by the caller and renders the help. The
 * registration methods tie a name to a FlagValue; parse then steps through the arguments with
 * parseOne, which splits off the name and any "=" value, and setFlag, which picks the value and
 * stores it. All flags must be registered before parse or help is called. Values are stored as
 * they are met, so a failed parse leaves the earlier ones set.
 */
#include "cli/flags.h"

#include <cassert>

#include <fmt/format.h>

#include "base/io.h"
#include "base/quote.h"
#include "cli/hints.h"

namespace oxel {
namespace {

// Each occurrence overwrites the last, so of "-user a -user b" the target keeps "b".
class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string& target) : target_(target) {}
  Status set(std::string_view text) override {
    target_.assign(text);
    return {};
  }
  std::string text() const override { return target_; }

 private:
  std::string& target_;
};

// A switch: given alone it is on; "=true" or "=false" may say so outright.
class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool& target) : target_(target) {}
  Status set(std::string_view text) override {
    if (text != "true" && text != "false") return fail("want true or false");
    target_ = text == "true";
    return {};
  }
  // Off renders as empty text, which help() takes as no default to show.
  std::string text() const override { return target_ ? "true" : ""; }

 private:
  bool& target_;
};

// Repeats the indentation that help() puts before the first line, so that the later lines of a
// long help text align with it.
std::string indentContinuationLines(std::string_view help) {
  std::string out;
  for (char c : help) {
    out += c;
    if (c == '\n') out += "    \t";
  }
  return out;
}

bool isHelpName(std::string_view name) {
  return name == "h" || name == "help";
}

}  // namespace

FlagSet::FlagSet(std::string name, std::FILE* err) : name_(std::move(name)), err_(err) {}

FlagSet newFlagSet(std::string name, std::FILE* err) {
  return FlagSet(std::move(name), err);
}

// The adapter lives in ownedValues_ behind a unique_ptr, so the raw pointer in the Flag stays
// valid when the vector grows or the FlagSet is moved.
void FlagSet::stringFlag(const std::string& name, std::string& target, std::string help) {
  auto& value = ownedValues_.emplace_back(std::make_unique<StringValue>(target));
  [[maybe_unused]] bool added = flags_.emplace(name, Flag{value.get(), "string", std::move(help), target, ""}).second;
  assert(added && "flag registered twice");
}

void FlagSet::boolFlag(const std::string& name, bool& target, std::string help) {
  auto& value = ownedValues_.emplace_back(std::make_unique<BoolValue>(target));
  [[maybe_unused]] bool added = flags_.emplace(name, Flag{value.get(), "", std::move(help), "", "true"}).second;
  assert(added && "flag registered twice");
}

// `alone` must not be empty: setFlag reads an empty one as "needs a value" and would take the next
// argument. The caller keeps ownership of `value`.
void FlagSet::optionalValueFlag(const std::string& name, FlagValue& value, std::string alone, std::string help) {
  [[maybe_unused]] bool added =
      flags_.emplace(name, Flag{&value, "", std::move(help), value.text(), std::move(alone)}).second;
  assert(added && "flag registered twice");
}

void FlagSet::valueFlag(const std::string& name, FlagValue& value, std::string help) {
  [[maybe_unused]] bool added = flags_.emplace(name, Flag{&value, "value", std::move(help), value.text(), ""}).second;
  assert(added && "flag registered twice");
}

std::string FlagSet::help() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, flag] : flags_) {
    std::string kind = flag.kind.empty() ? "" : " " + flag.kind;
    out += fmt::format("  -{}{}\n    \t{}", name, kind, indentContinuationLines(flag.help));
    if (!flag.defaultText.empty()) out += fmt::format(" (default {})", quote(flag.defaultText));
    out += '\n';
  }
  return out;
}

void FlagSet::printHelp() const {
  // The help is advice on the way to an error or a help exit; a failure to
  // show it must not replace that outcome.
  static_cast<void>(writeAll(err_, help()));
}

// The message quotes the argument that could not be read, which may be any
// bytes at all: a file name that looks like a flag, say.
Error FlagSet::failWithHelp(std::string message, std::string hint) const {
  // Only the printed copy is escaped; the returned error carries the raw message.
  static_cast<void>(writeAll(err_, escapeControls(message) + "\n"));
  printHelp();
  Error error(std::move(message));
  error.setHint(std::move(hint));
  return error;
}

std::vector<std::string> FlagSet::names() const {
  std::vector<std::string> names;
  names.reserve(flags_.size());
  for (const auto& entry : flags_) names.push_back(entry.first);
  return names;
}

Result<std::vector<std::string>> FlagSet::parse(const std::vector<std::string>& args) {
  std::size_t next = 0;
  for (;;) {
    Result<Step> step = parseOne(args, next);
    if (!step) return fail(step.error());
    if (*step == Step::Stop) break;
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
}

Result<FlagSet::Step> FlagSet::parseOne(const std::vector<std::string>& args, std::size_t& next) {
  if (next >= args.size()) return Step::Stop;
  std::string_view arg = args[next];
  // A lone "-" and an empty argument count as positional and end the flags.
  if (arg.size() < 2 || arg[0] != '-') return Step::Stop;
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    if (arg.size() == 2) {  // "--" ends the flags and is dropped
      ++next;
      return Step::Stop;
    }
    dashes = 2;
  }
  std::string_view name = arg.substr(dashes);
  // Refuses "---x", "-=x" and "--=x". One dash or two make no difference otherwise: "-jobs" and
  // "--jobs" are the same flag.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return fail(failWithHelp(fmt::format("bad flag syntax: {}", arg)));
  }
  ++next;
  std::optional<std::string_view> inlineValue;
  // Splits at the first "=", so "--tag=a=b" gives the name "tag" and the value "a=b". "--tag="
  // gives an empty value, which still counts as given and keeps the next argument from being
  // taken.
  if (std::size_t equals = name.find('='); equals != std::string_view::npos) {
    inlineValue = name.substr(equals + 1);
    name = name.substr(0, equals);
  }
  return setFlag(name, args, next, inlineValue);
}

Result<FlagSet::Step> FlagSet::setFlag(std::string_view name, const std::vector<std::string>& args, std::size_t& next,
                                       std::optional<std::string_view> inlineValue) {
  auto found = flags_.find(name);
  if (found == flags_.end()) {
    // Reached after the lookup fails, so a command that registers its own "h" or "help" gets that
    // flag instead.
    if (isHelpName(name)) {
      static_cast<void>(writeAll(err_, help() + guide_));
      return fail("flag: help requested", kHelpRequested);
    }
    return fail(failWithHelp(fmt::format("flag provided but not defined: -{}", name), unknownFlagHint(name, names())));
  }
  std::string_view value;
  if (inlineValue) {
    value = *inlineValue;
  } else if (!found->second.alone.empty()) {
    value = found->second.alone;  // a switch takes no argument of its own
  } else if (next < args.size()) {
    // Takes the argument whatever it looks like: in "--tag -x" the value is "-x".
    value = args[next++];
  } else {
    return fail(failWithHelp(fmt::format("flag needs an argument: -{}", name)));
  }
  if (Status set = found->second.value->set(value); !set) {
    return fail(failWithHelp(fmt::format("invalid value {} for flag -{}: {}", quote(value), name, set.error().text())));
  }
  return Step::Continue;
}

Status checkNoLateFlags(const std::vector<std::string>& positional, std::string_view operands) {
  // Starts at 1 because parse stopped at the first positional, which either does not look like a
  // flag or follows "--".
  for (std::size_t i = 1; i < positional.size(); ++i) {
    const std::string& arg = positional[i];
    if (arg.size() > 1 && arg.front() == '-') {
      return fail(
          fmt::format("{} comes after the first of the {}: flags go before the {}", quote(arg), operands, operands));
    }
  }
  return {};
}

Status silenceHelp(Status status) {
  // Kinds are compared by address, which works across source files because the inline constant is
  // one object in the whole program.
  if (!status && status.error().kind() == &kHelpRequested) return {};
  return status;
}

}  // namespace oxel
