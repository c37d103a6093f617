/*
 * Builds errors whose text starts with the kind's name and which carry the kind itself, plus the
 * underlying cause in the three-argument form.
 */
#include "atproto/identity_errors.h"

#include <fmt/format.h>

namespace oxel {

Error identityError(const ErrorKind& kind, std::string_view detail) {
  return Error(fmt::format("{}: {}", kind.name(), detail), kind);
}

Error identityError(const ErrorKind& kind, std::string_view detail, Error cause) {
  return Error(fmt::format("{}: {}", kind.name(), detail), kind, std::move(cause));
}

Error identityError(const ErrorKind& kind) {
  return Error(std::string(kind.name()), kind);
}

}  // namespace oxel
