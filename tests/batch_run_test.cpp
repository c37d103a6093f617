#include "cli/batch_run.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "atproto/identity.h"
#include "atproto/identity_settings.h"
#include "base/environment.h"
#include "fake_clock.h"
#include "jwt.h"
#include "net/http_client.h"
#include "nsids.h"
#include "sandbox.h"

namespace oxel {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::Sandbox;

using namespace testing::nsid;

// The engine against a real PDS: entries that take the token minted ahead for
// them and report what they got, without calling the instance.
class BatchRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox_) << sandbox_.error().text();
    IdentitySettings settings;
    settings.plcUrl = sandbox().plc().url();
    directory_ = std::make_unique<IdentityDirectory>(settings);
    config_.user = sandbox().user().did;
    config_.password = sandbox().user().password;
    config_.aud = sandbox().instanceDid();
  }

  Sandbox& sandbox() { return **sandbox_; }

  // Runs entries that each take their token and then hold on for
  // `holds[i]` on the fake clock, as an upload of that length would, and
  // give the token back as their text. An entry holds on only once the
  // token of the entry after it is being minted ahead, as it would be long
  // before a real upload ended. `mintsAtTake_` gets the mints the PDS had
  // seen once each entry had its token.
  Result<std::string> runHolding(const std::vector<std::chrono::milliseconds>& holds, std::chrono::milliseconds useBy) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const Environment environment{{}};
    HttpClient http(HttpClientOptions{});
    FakeClock clock;
    const CommandEnv env{context_, environment, *directory_, http, clock, -1, out, err};
    Context reading(&context_);
    BatchSettings settings{env, config_, kUpload, ProgressStyle{}, 1, reading, std::nullopt};
    settings.tokenUseBy = useBy;
    mintsAtTake_.clear();
    BatchSource source = [&](int number) -> Result<std::optional<BatchTask>> {
      if (number > std::ssize(holds)) return std::nullopt;
      const auto hold = holds[static_cast<std::size_t>(number - 1)];
      const bool later = number < std::ssize(holds);
      return BatchTask([this, &clock, hold, later, number](const EntryRun& run) {
        auto token = run.hooks.firstToken();
        mintsAtTake_.push_back(sandbox().pds().calls(kMint));
        if (later && hold > 0ms) awaitMints(static_cast<std::size_t>(number) + 1);
        clock.advance(hold);
        if (!token) return Result<std::string>(fail(token.error()));
        return Result<std::string>(*token + "\n");
      });
    };
    Status done = runBatch(settings, source);
    std::string text;
    std::rewind(out);
    for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
    std::fclose(out);
    std::fclose(err);
    if (!done) return fail(done.error());
    return text;
  }

  // Until the PDS has been asked for `count` tokens.
  void awaitMints(std::size_t count) {
    for (int i = 0; i < 1000 && sandbox().pds().calls(kMint) < count; ++i) std::this_thread::sleep_for(5ms);
  }

  std::vector<std::size_t> mintsAtTake_;  // entries run one at a time, on one worker
  Context context_;
  Result<std::unique_ptr<Sandbox>> sandbox_ = Sandbox::start();
  std::unique_ptr<IdentityDirectory> directory_;
  Config config_;
};

// Each entry's token is minted while the entry before it runs, one per entry.
TEST_F(BatchRunTest, MintsOneTokenPerEntryAhead) {
  Result<std::string> tokens = runHolding({0ms, 0ms, 0ms}, kTokenUseBy);
  ASSERT_TRUE(tokens) << tokens.error().text();
  EXPECT_EQ(sandbox().pds().calls(kMint), 3u);
  EXPECT_EQ(sandbox().pds().calls(kLogin), 1u);
}

// When the token was issued, in seconds since the epoch.
std::int64_t issuedAt(const std::string& token) {
  std::size_t start = token.find('.') + 1;
  auto payload = testing::base64UrlDecode(token.substr(start, token.find('.', start) - start));
  if (!payload) return 0;
  return nlohmann::json::parse(*payload).value("iat", std::int64_t{0});
}

// The first entry holds up the second for longer than a token may wait: the
// token minted ahead for the second is dropped and a fresh one, minted after
// the first entry ended, takes its place.
TEST_F(BatchRunTest, AnEntryThatOutlivesTheUseByAgeGetsAFreshTokenAfterIt) {
  Result<std::string> tokens = runHolding({2500ms, 0ms}, 1000ms);
  ASSERT_TRUE(tokens) << tokens.error().text();
  std::size_t lineEnd = tokens->find('\n');
  ASSERT_NE(lineEnd, std::string::npos);
  const std::string first = tokens->substr(0, lineEnd);
  const std::string second = tokens->substr(lineEnd + 1, tokens->size() - lineEnd - 2);
  EXPECT_NE(second, first);
  // The second entry's token was minted as it took it, after the two minted
  // ahead.
  ASSERT_EQ(mintsAtTake_.size(), 2u);
  EXPECT_EQ(mintsAtTake_[1], 3u);
  EXPECT_EQ(sandbox().pds().calls(kMint), 3u);

  // With room to wait, the token minted ahead is the one used.
  sandbox().pds().clearRecords();
  tokens = runHolding({2200ms, 0ms}, kTokenUseBy);
  ASSERT_TRUE(tokens) << tokens.error().text();
  lineEnd = tokens->find('\n');
  EXPECT_LE(issuedAt(tokens->substr(lineEnd + 1)), issuedAt(tokens->substr(0, lineEnd)) + 1);
  EXPECT_EQ(mintsAtTake_.back(), 2u);
  EXPECT_EQ(sandbox().pds().calls(kMint), 2u);
}

}  // namespace
}  // namespace oxel
