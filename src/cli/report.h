#pragma once

#include <cstdio>
#include <string>
#include <string_view>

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

// The command's reporter: every event becomes one line on `err`. A line that
// cannot be written changes nothing about the work.
class StreamReporter : public Reporter {
 public:
  StreamReporter(std::FILE* err, const Clock& clock) : err_(err), clock_(clock) {}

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

 private:
  std::FILE* err_;
  const Clock& clock_;
};

}  // namespace oxel
