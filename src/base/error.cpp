/*
 * Builds error values and searches the chains they form. Wrapping moves the cause into a shared,
 * constant Error, so copies of the outer error share one chain, and findHint and hasKind walk it
 * from the outermost error inward. errnoError turns the errno of a failed system call into text
 * and picks a kind for it.
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace oxel {

Error::Error(std::string text) : text_(std::move(text)) {}

Error::Error(std::string text, const ErrorKind& kind) : text_(std::move(text)), kind_(&kind) {}

Error::Error(std::string text, Error cause)
    : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error::Error(std::string text, const ErrorKind& kind, Error cause)
    : text_(std::move(text)), kind_(&kind), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error wrap(std::string_view prefix, Error cause) {
  // The text is built before the cause is moved from; the other order would read a moved-from
  // error.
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
  // The function returns a reference, so the empty answer needs storage that outlives the call.
  static const std::string kNone;
  return kNone;
}

bool hasKind(const Error& error, const ErrorKind& kind) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->kind() == &kind) return true;
  }
  return false;
}

std::string errnoText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error errnoError(std::string_view doing, int errnum) {
  std::string text = fmt::format("{}: {}", doing, errnoText(errnum));
  if (errnum == EMFILE || errnum == ENFILE) return Error(std::move(text), kOutOfDescriptors);
  return Error(std::move(text));
}

}  // namespace oxel
