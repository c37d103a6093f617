#include "base/error.h"

#include <fmt/format.h>

namespace oxel {

Error::Error(std::string text) : text_(std::move(text)) {}

Error::Error(std::string text, const ErrorKind& kind) : text_(std::move(text)), kind_(&kind) {}

Error::Error(std::string text, Error cause)
    : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error::Error(std::string text, const ErrorKind& kind, Error cause)
    : text_(std::move(text)), kind_(&kind), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error wrap(std::string_view prefix, Error cause) {
  std::string text = fmt::format("{}: {}", prefix, cause.text());
  return Error(std::move(text), std::move(cause));
}

Error withKind(Error error, const ErrorKind& kind) {
  std::string text = error.text();
  return Error(std::move(text), kind, std::move(error));
}

const std::string& findHint(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (!e->hint().empty()) return e->hint();
  }
  static const std::string kNone;
  return kNone;
}

bool hasKind(const Error& error, const ErrorKind& kind) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->kind() == &kind) return true;
  }
  return false;
}

}  // namespace oxel
