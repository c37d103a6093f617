#include "cli/report.h"

#include <gtest/gtest.h>

#include "captured_stream.h"
#include "fake_clock.h"
#include "net/xrpc_error.h"

namespace oxel {
namespace {

TEST(ExplainError, FindsNamedXrpcErrorUnderWrapping) {
  Error inner(XrpcError{400, "InvalidCid", "bad cid"});
  Error outer = wrap("logging in as alice.test", wrap("pin", inner));
  EXPECT_EQ(outer.text(), "logging in as alice.test: pin: API request failed (HTTP 400): InvalidCid: bad cid");
  EXPECT_EQ(explainError(outer), "InvalidCid: bad cid");
  EXPECT_EQ(explainError(wrap("pin", Error(XrpcError{400, "InvalidCid", ""}))), "InvalidCid");
}

TEST(ExplainError, UnnamedXrpcErrorKeepsPrefixes) {
  Error e = wrap("pin", Error(XrpcError{502, "", "<html>"}));
  EXPECT_EQ(explainError(e), "pin: API request failed (HTTP 502)");
}

TEST(ExplainError, PlainErrorIsItsOwnText) {
  EXPECT_EQ(explainError(wrap("measuring a", Error("seek failed"))), "measuring a: seek failed");
}

using std::chrono::milliseconds;
using testing::CapturedStream;

// Writes every event of a log to a fresh reporter, with the log on or off.
std::string logOf(bool on) {
  CapturedStream err;
  LogSwitch log;
  if (on) log.turnOn();
  testing::FakeClock clock;
  StreamReporter reporter(err.get(), clock, &log);
  reporter.requestFinished({.method = "GET",
                            .url = "https://pds.example/xrpc/x?aud=did%3Aweb%3Aa",
                            .status = 200,
                            .duration = milliseconds(35)});
  reporter.requestFinished({.method = "POST",
                            .url = "https://i.example/xrpc/dev.oxel.repo.uploadFile",
                            .failure = "Empty reply\x1b[2J",
                            .duration = milliseconds(1500)});
  reporter.entryFinished(
      {.number = 3, .item = "dist/a\n.txt", .size = 5, .cid = "bafkreia\x07", .elapsed = milliseconds(412)});
  reporter.entryFinished({.number = 4, .item = "bafkreib", .status = "queued", .elapsed = milliseconds(2)});
  reporter.entryFinished({.number = 5, .item = "b.txt", .state = EntryState::Skipped});
  reporter.entryFinished(
      {.number = 6, .item = "", .state = EntryState::Failed, .failure = "no file\r", .elapsed = milliseconds(61000)});
  reporter.transferring({.number = 1, .item = "big", .sent = 512, .total = 2048, .elapsed = milliseconds(30000)});
  reporter.runFinished({.done = 9,
                        .skipped = 1,
                        .failed = 1,
                        .notStarted = 2,
                        .bytes = 45,
                        .elapsed = milliseconds(1500),
                        .retries = 1});
  reporter.runFinished({.done = 1, .elapsed = milliseconds(3), .retries = 2});
  reporter.warning("still said");
  return err.text();
}

TEST(StreamReporter, WritesTheLogOnlyWhenItIsOnAndEscapesWhatCameFromOutside) {
  EXPECT_EQ(logOf(false), "oxel: warning: still said\n");
  EXPECT_EQ(logOf(true),
            "oxel: GET https://pds.example/xrpc/x?aud=did%3Aweb%3Aa: 200 in 35ms\n"
            "oxel: POST https://i.example/xrpc/dev.oxel.repo.uploadFile: no answer after 1.5s: Empty reply\\x1b[2J\n"
            "oxel: entry 3 (dist/a\\n.txt): done in 412ms: 5 bytes, cid bafkreia\\a\n"
            "oxel: entry 4 (bafkreib): done in 2ms: queued\n"
            "oxel: entry 5 (b.txt): skipped: already recorded for this instance\n"
            "oxel: entry 6: failed after 1m1s: no file\\r\n"
            "oxel: entry 1 (big): 512 of 2048 bytes sent (25%) in 30s\n"
            "oxel: summary: 9 done, 1 skipped, 1 failed, 2 not started; 45 bytes in 1.5s; 1 retry\n"
            "oxel: summary: 1 done, 0 skipped, 0 failed; 0 bytes in 3ms; 2 retries\n"
            "oxel: warning: still said\n");
}

}  // namespace
}  // namespace oxel
