/*
 * Hands out one process-wide Reporter that drops every event; it is built on the first call.
 */
#include "base/report.h"

namespace oxel {
namespace {

class SilentReporter : public Reporter {
 public:
  void retrying(const RetryNotice&) override {}
  void inactiveAccount(std::string_view, std::string_view) override {}
};

}  // namespace

Reporter& silentReporter() {
  static SilentReporter reporter;
  return reporter;
}

}  // namespace oxel
