#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace oxel {

// What a server said of its rate limit on one answer: how many calls it
// allows a client per window, how many of them are left, and when the window
// opens again with the whole budget. A value, so that it can ride on an
// answer and on the error of a refusal alike.
struct RateLimit {
  std::int64_t limit = 0;
  std::int64_t remaining = 0;  // never more than limit
  // From the moment the answer arrived; zero when the window is already open.
  std::chrono::seconds resetIn{0};
  // The length of a whole window, where the server states its policy.
  std::optional<std::chrono::seconds> window{};

  bool operator==(const RateLimit&) const = default;
};

}  // namespace oxel
