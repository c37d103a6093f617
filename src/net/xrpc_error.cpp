/*
 * Words a failed request from its status, name and message; a message without a name is left out.
 */
#include "net/xrpc_error.h"

#include <fmt/format.h>

namespace oxel {

std::string XrpcError::text() const {
  if (name.empty()) return fmt::format("API request failed (HTTP {})", status);
  if (message.empty()) return fmt::format("API request failed (HTTP {}): {}", status, name);
  return fmt::format("API request failed (HTTP {}): {}: {}", status, name, message);
}

}  // namespace oxel
