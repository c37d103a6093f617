// Batches against a PDS whose request budget runs out on the way: they wait
// for its window and go on, over the one login.
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cid.h"
#include "e2e.h"
#include "nsids.h"
#include "records.h"

namespace oxel {
namespace {

using namespace std::chrono_literals;
using testing::E2eTest;
using ::testing::HasSubstr;
using testing::ProcessResult;

using namespace testing::nsid;

constexpr int kBudget = 25;

class RateLimitE2e : public E2eTest {
 protected:
  testing::SandboxOptions sandboxOptions() const override {
    return {.rateLimits = {.calls = testing::RateBudget{.calls = kBudget, .window = 2s}}};
  }

  // A manifest of `count` small files, each of its own content.
  std::string manifest(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) {
      contents_.push_back(fmt::format("file {}\n", i));
      text += fmt::format("{{\"file\":\"{}\"}}\n", writeFile(fmt::format("f{}", i), contents_.back()));
    }
    return writeFile("release.jsonl", text);
  }

  std::vector<std::string> contents_;
};

// Twice the budget and more: every file is published once, in manifest
// order, over one login; the waits are told on standard error, one line
// each, and cost no retry.
TEST_F(RateLimitE2e, ABatchLargerThanTheBudgetWaitsForTheWindowAndGoesOn) {
  const int entries = 2 * kBudget + 5;
  const std::string release = manifest(entries);
  ProcessResult r = run({"upload", "--jobs", "4", "--batch", release});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> cids;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) cids.push_back(testing::recordCid(line));
  std::vector<std::string> wanted;
  for (const std::string& content : contents_) wanted.push_back(testing::rawCid(content));
  EXPECT_EQ(cids, wanted);
  EXPECT_EQ(sandbox().pds().calls(kLogin), 1u);
  EXPECT_EQ(sandbox().instance().calls(kUpload), static_cast<std::size_t>(entries));
  std::istringstream said(r.err);
  int waits = 0;
  for (std::string line; std::getline(said, line); ++waits) {
    EXPECT_THAT(line, ::testing::MatchesRegex("oxel: the PDS's rate limit is spent \\(25 calls per 2s\\): waiting "
                                              "[0-9.]+s for it to open again"));
  }
  EXPECT_GE(waits, 2);
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("retrying")));
  // Held back near the end of each window, the batch is hardly ever refused.
  RecordProperty("refused", static_cast<int>(sandbox().refusedCallCount()));
  EXPECT_LE(sandbox().refusedCallCount(), 8u);
}

// A window that opens later than --max-wait is not waited for.
TEST_F(RateLimitE2e, AWaitPastMaxWaitFailsWithItsHint) {
  const std::string release = manifest(kBudget + 5);
  ProcessResult r = testing::runStoppingPartway(sandbox(), {"upload", "--max-wait", "500ms", "--batch", release});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr(": the PDS's rate limit is spent (25 calls per 2s): it opens again in "));
  EXPECT_THAT(r.err, HasSubstr(", later than the 500ms oxel waits at most\n"
                               "hint: not waited for: set --max-wait (or OXEL_MAX_WAIT) to "));
}

}  // namespace
}  // namespace oxel
