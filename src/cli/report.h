#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/reporter.h"

namespace oxel {

// The diagnostic lines, in the one form every line on standard error takes:
// "oxel: REASON" for the error that ends a command and "oxel: warning: TEXT"
// for a warning. Both end with a newline.
std::string errorLine(std::string_view reason);

// The text of the one error line the user reads: a named XRPC error anywhere
// in the chain shows as its name and message alone; anything else as the
// error's full text. Control characters are escaped (escapeControls), since
// much of the text came from servers and files: it stays one line and
// cannot drive the terminal.
std::string explainError(const Error& error);

// The command's reporter: every event becomes one line on `err`, the events
// of a log only while `log` is on (never without one). Every text from
// outside (file names, CIDs, servers' words) is escaped (escapeControls). A
// line that cannot be written changes nothing about the work; each is
// written whole, so lines from several threads never mix.
class StreamReporter : public Reporter {
 public:
  StreamReporter(std::FILE* err, const Clock& clock, const LogSwitch* log = nullptr)
      : err_(err), clock_(clock), log_(log) {}

  //   oxel: warning: CALL: REASON; retrying in 2s (attempt 3 of 4)
  void retrying(const RetryNotice& notice) override;
  // The one line in another form, as a login library's logger writes it:
  //   2024/05/01 12:00:00 INFO password login to inactive account status=S username=DID
  // with either value quoted unless it reads unambiguously bare, so that a
  // status the server sent cannot forge a line.
  void inactiveAccount(std::string_view status, std::string_view did) override;
  void warning(std::string_view text) override;
  // One line when the wait begins, as CI logs need to show why a job paused:
  //   oxel: the PDS's rate limit is spent (3000 calls per 5m0s): waiting 4m45s for it to open again
  void waitingForRateLimit(const RateLimitWait& wait) override;

  //   oxel: POST https://pds.example/xrpc/NSID: 200 in 35ms
  //   oxel: POST https://pds.example/xrpc/NSID: no answer after 2ms: REASON
  void requestFinished(const RequestNotice& notice) override;
  //   oxel: entry 3 (a.txt): done in 1.2s: 5 bytes, cid bafkrei...
  //   oxel: entry 4 (b.txt): skipped: already recorded for this instance
  //   oxel: entry 5 (c.txt): failed after 20ms: REASON
  void entryFinished(const EntryNotice& notice) override;
  //   oxel: entry 3 (a.txt): 52428800 of 104857600 bytes sent (50%) in 30s
  void transferring(const TransferNotice& notice) override;
  //   oxel: summary: 9 done, 0 skipped, 1 failed, 2 not started; 45 bytes in 1.5s; 1 retry
  void runFinished(const RunSummary& summary) override;

 private:
  void logLine(std::string_view text) const;

  std::FILE* err_;
  const Clock& clock_;
  const LogSwitch* log_;
};

// Events kept to be told later, whole and in order: a job's, until its turn
// comes in entry order; a login's, while the set-up form is drawn. How far
// a long body has got is news only while it goes out: it goes at once to
// `passOn` when there is one, and is kept like the rest otherwise.
class HeldReporter : public Reporter {
 public:
  explicit HeldReporter(Reporter* passOn = nullptr) : passOn_(passOn) {}

  void retrying(const RetryNotice& notice) override;
  void inactiveAccount(std::string_view status, std::string_view did) override;
  void warning(std::string_view text) override;
  void waitingForRateLimit(const RateLimitWait& wait) override;
  void requestFinished(const RequestNotice& notice) override;
  void entryFinished(const EntryNotice& notice) override;
  void transferring(const TransferNotice& notice) override;
  void runFinished(const RunSummary& summary) override;

  // Tells every event kept so far to `to`, and forgets them.
  void replayTo(Reporter& to);

 private:
  Reporter* passOn_;
  std::vector<std::function<void(Reporter&)>> held_;
};

}  // namespace oxel
