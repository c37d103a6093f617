/*
 * Checks when a running transfer is reported, using a fake clock that the test advances by hand.
 * The lambda moves the clock and then passes a byte count to the log, and the log's notices reach
 * the recorder through the EntryEvents object, so the test can compare them one by one.
 */
#include "cli/file_upload.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "quiet_reporter.h"

namespace oxel {
namespace {

using namespace std::chrono_literals;

class TransferRecorder : public testing::QuietReporter {
 public:
  void transferring(const TransferNotice& notice) override { told.push_back(notice); }

  std::vector<TransferNotice> told;
};

// One line per 30 s of a transfer, counted from the last one, however
// often the transfer reports; a short one says nothing.
TEST(TransferLog, TellsHowFarABodyHasGotOncePerInterval) {
  testing::FakeClock clock;
  TransferRecorder recorder;
  const EntryEvents events{recorder, clock, 4};
  TransferLog log(events, "big.img", 1000);
  const auto at = [&](std::chrono::milliseconds step, std::int64_t sent) {
    clock.advance(step);
    log.sent(sent);
  };
  at(0ms, 0);
  at(29999ms, 100);
  EXPECT_TRUE(recorder.told.empty());
  at(1ms, 120);
  at(10s, 300);
  at(20s - 1ms, 500);
  at(1ms, 600);
  at(45s, 900);
  // The clock stands at 30000, 60000 and 105000 ms when the notices come. The calls at 29999,
  // 40000 and 59999 ms stay silent.
  ASSERT_EQ(recorder.told.size(), 3u);
  const TransferNotice& first = recorder.told[0];
  EXPECT_EQ(first.number, 4);
  EXPECT_EQ(first.item, "big.img");
  EXPECT_EQ(first.sent, 120);
  EXPECT_EQ(first.total, 1000);
  EXPECT_EQ(first.elapsed, 30000ms);
  EXPECT_EQ(recorder.told[1].sent, 600);
  EXPECT_EQ(recorder.told[1].elapsed, 60000ms);
  EXPECT_EQ(recorder.told[2].elapsed, 105000ms);
}

}  // namespace
}  // namespace oxel
