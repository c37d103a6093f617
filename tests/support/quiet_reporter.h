#pragma once

#include <string_view>

#include "base/reporter.h"

namespace oxel::testing {

// A reporter that shows nothing: the base of a test's reporter that keeps
// only the events it looks at.
class QuietReporter : public Reporter {
 public:
  void retrying(const RetryNotice&) override {}
  void inactiveAccount(std::string_view, std::string_view) override {}
  void warning(std::string_view) override {}
  void waitingForRateLimit(const RateLimitWait&) override {}
  void requestFinished(const RequestNotice&) override {}
  void entryFinished(const EntryNotice&) override {}
  void transferring(const TransferNotice&) override {}
  void runFinished(const RunSummary&) override {}
};

}  // namespace oxel::testing
