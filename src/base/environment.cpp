/*
 * Looks variables up in the given map if there is one, even an empty one, and otherwise through
 * getenv at each call. Both sources meet in get(), where empty text becomes nothing, and first()
 * inherits that rule by asking get() for each name.
 */
#include "base/environment.h"

#include <cstdlib>

namespace oxel {

const Environment& Environment::process() {
  static const Environment environment;
  return environment;
}

std::optional<std::string> Environment::get(std::string_view name) const {
  std::string value;
  if (variables_) {
    auto found = variables_->find(name);
    if (found != variables_->end()) value = found->second;
  } else if (const char* raw = std::getenv(std::string(name).c_str()); raw != nullptr) {
    value = raw;
  }
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> Environment::first(std::initializer_list<std::string_view> names) const {
  for (std::string_view name : names) {
    if (auto value = get(name)) return value;
  }
  return std::nullopt;
}

}  // namespace oxel
