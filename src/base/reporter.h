#pragma once

#include <atomic>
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

// One HTTP request that has ended, answered or not.
struct RequestNotice {
  std::string method{};
  std::string url{};      // as it may be shown: no user information, no query value that may be a secret
  int status = 0;         // 0: no answer came
  std::string failure{};  // why no answer came
  std::chrono::milliseconds duration{0};
};

enum class EntryState { Done, Skipped, Failed };

// One entry of a run whose outcome has been handed on.
struct EntryNotice {
  int number = 0;
  std::string item{};  // its file or CID as the user named it; empty when unknown
  EntryState state = EntryState::Done;
  std::optional<std::int64_t> size{};
  std::string cid{};     // the content's CID, when the result names one other than the item
  std::string status{};  // a state the result reports, such as a pin's "queued"
  std::string failure{};
  std::chrono::milliseconds elapsed{0};
};

// How often a long body's progress is logged.
inline constexpr std::chrono::seconds kTransferLogInterval{30};

// How far one long body has got.
struct TransferNotice {
  int number = 0;  // the entry's number
  std::string item{};
  std::int64_t sent = 0;
  std::int64_t total = 0;
  std::chrono::milliseconds elapsed{0};
};

// What a run's entries came to once it has ended.
struct RunSummary {
  int done = 0;
  int skipped = 0;
  int failed = 0;
  std::optional<int> notStarted{};  // known when the number of entries is
  std::int64_t bytes = 0;
  std::chrono::milliseconds elapsed{0};
  int retries = 0;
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
// shown changes nothing about the work, so no method fails. Events may come
// from several threads at once.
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

  // The events of a log, shown only when one was asked for (see LogSwitch).
  virtual void requestFinished(const RequestNotice& notice) = 0;
  virtual void entryFinished(const EntryNotice& notice) = 0;
  // Told now and then while a long body goes out (see kTransferLogInterval).
  virtual void transferring(const TransferNotice& notice) = 0;
  virtual void runFinished(const RunSummary& summary) = 0;
};

// Whether the events of a log reach the user: off until a command is asked
// for one. Main hands the same switch to its reporter and to the command,
// which turns it on once its flags are read.
class LogSwitch {
 public:
  void turnOn() { on_.store(true); }
  bool on() const { return on_.load(); }

 private:
  std::atomic<bool> on_{false};
};

}  // namespace oxel
