#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/quote.h"

namespace oxel {

std::string XrpcError::text() const {
  if (name.empty()) return fmt::format("API request failed (HTTP {})", status);
  if (message.empty()) return fmt::format("API request failed (HTTP {}): {}", status, name);
  return fmt::format("API request failed (HTTP {}): {}: {}", status, name, message);
}

Error::Error(std::string text, ErrorCode code) : text_(std::move(text)), code_(code) {}

Error::Error(XrpcError xrpc) : text_(xrpc.text()), xrpc_(std::move(xrpc)) {}

Error::Error(std::string text, Error cause)
    : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error::Error(std::string text, ErrorCode code, Error cause)
    : text_(std::move(text)), code_(code), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error wrap(std::string_view prefix, Error cause) {
  std::string text = fmt::format("{}: {}", prefix, cause.text());
  return Error(std::move(text), std::move(cause));
}

Error withCode(Error error, ErrorCode code) {
  std::string text = error.text();
  return Error(std::move(text), code, std::move(error));
}

const std::string& findHint(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (!e->hint().empty()) return e->hint();
  }
  static const std::string kNone;
  return kNone;
}

const XrpcError* findXrpc(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (const XrpcError* x = e->xrpc()) return x;
  }
  return nullptr;
}

bool hasCode(const Error& error, ErrorCode code) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->code() == code) return true;
  }
  return false;
}

namespace {

std::string unescapedExplanation(const Error& error) {
  const XrpcError* x = findXrpc(error);
  if (x == nullptr || x->name.empty()) return error.text();
  if (x->message.empty()) return x->name;
  return fmt::format("{}: {}", x->name, x->message);
}

}  // namespace

std::string explainError(const Error& error) {
  return escapeControls(unescapedExplanation(error));
}

std::string errnoText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error errnoError(std::string_view doing, int errnum) {
  const bool outOfDescriptors = errnum == EMFILE || errnum == ENFILE;
  return Error(fmt::format("{}: {}", doing, errnoText(errnum)),
               outOfDescriptors ? ErrorCode::OutOfDescriptors : ErrorCode::None);
}

}  // namespace oxel
