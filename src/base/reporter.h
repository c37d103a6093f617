#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oxel {

// A call that failed in passing and is about to be tried again.
struct RetryNotice {
  std::string call;    // the call's name, behind the prefix its command gave it
  std::string reason;  // what failed; any text from a server already quoted
  std::chrono::milliseconds wait{0};
  int attempt = 0;   // the number of the try to come
  int attempts = 0;  // how many tries there are at most
};

// A wait for a server's rate limit to open again.
struct RateLimitWait {
  std::string server;  // as the user reads it: "the PDS"
  std::chrono::milliseconds left{0};
  std::int64_t limit = 0;  // calls per window as the server stated it; 0: not stated
  std::optional<std::chrono::seconds> window{};
  bool begins = false;  // the first event of this wait; later ones count it down
};

// What the lower layers have to tell the user while they work. They never
// write to the user themselves: the command hands a Reporter down and alone
// decides how each event reads and where it goes. An event that cannot be
// shown changes nothing about the work, so no method fails.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void retrying(const RetryNotice& notice) = 0;
  // The PDS accepted a login to an account that it reports inactive, with
  // the status it gave (empty when it gave none).
  virtual void inactiveAccount(std::string_view status, std::string_view did) = 0;
  // Something the user should know that does not stop the work, as "upload:
  // a.txt: the instance has no IPFS root for it yet". Text from outside is
  // escaped by whoever shows it.
  virtual void warning(std::string_view text) = 0;
  virtual void waitingForRateLimit(const RateLimitWait& wait) = 0;
};

}  // namespace oxel
