#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace oxel {

// Where every layer reads its settings from environment variables, under
// one rule: a variable set to empty text counts as unset. Tests build one
// from a map, so that they set variables without touching the process's own.
class Environment {
 public:
  using Variables = std::map<std::string, std::string, std::less<>>;

  // The process's own environment, read as each variable is asked for.
  static const Environment& process();
  // Exactly these variables and no others.
  explicit Environment(Variables variables) : variables_(std::move(variables)) {}

  // The variable's value; nothing when it is unset or empty.
  std::optional<std::string> get(std::string_view name) const;
  // The value of the first of `names` that is set, as get() reads them.
  std::optional<std::string> first(std::initializer_list<std::string_view> names) const;
  // The value, or `fallback` when get() finds none.
  std::string valueOr(std::string_view name, std::string_view fallback) const {
    return get(name).value_or(std::string(fallback));
  }

 private:
  Environment() = default;

  std::optional<Variables> variables_;  // nothing: the process's environment
};

}  // namespace oxel
