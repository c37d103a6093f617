// The batch upload, run as users run it: the built binary against the
// loopback PDS and instance, with manifests from files, standard input and a
// pipe whose writer is still at work.
#include <sys/stat.h>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cid.h"
#include "e2e.h"
#include "nsids.h"

namespace oxel {
namespace {

using testing::CannedAnswer;
using testing::ChildProcess;
using testing::E2eTest;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RecordedRequest;

using namespace testing::nsid;

class BatchE2e : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    a_ = writeFile("a.txt", "first file\n");
    b_ = writeFile("b.bin", std::string("\x00\x01second", 8));
    c_ = writeFile("c", "third, no extension\n");
  }

  // Runs a batch. A failed batch keeps the records written before the
  // failure, so only the secrets are checked here, not an empty stdout.
  ProcessResult runBatch(const std::string& manifest, bool onStdin = false,
                         const std::vector<std::string>& moreFlags = {}) {
    ProcessOptions options;
    options.env = testing::sandboxEnv(sandbox());
    std::string source = "-";
    if (onStdin) {
      options.stdinData = manifest;
    } else {
      source = writeFile("manifest.jsonl", manifest);
    }
    std::vector<std::string> args{"upload", "--batch", source};
    args.insert(args.end(), moreFlags.begin(), moreFlags.end());
    ProcessResult result = testing::runOxel(args, options);
    ProcessResult streams = result;
    streams.exitCode = 0;
    EXPECT_TRUE(testing::ranCleanly(streams, sandbox()));
    return result;
  }

  // The line a batch prints for a file the sandbox instance stored.
  std::string recordLine(const std::string& content, const std::string& mimeType) {
    const std::string cid = testing::rawCid(content);
    auto stored = sandbox().storedFile(cid);
    EXPECT_TRUE(stored) << "nothing stored under " << cid;
    return fmt::format(
        R"({{"$type":"dev.oxel.file","cid":{{"$link":"{}"}},"ipfsRoot":{{"$link":"{}"}},"size":{},"mimeType":"{}",)"
        R"("providers":["{}"]}})",
        cid, stored ? stored->ipfsRoot : "", content.size(), mimeType, sandbox().env().at("OXEL_SERVER"));
  }

  std::vector<RecordedRequest> uploads() { return sandbox().instance().requests(kUpload); }
  std::vector<std::string> uploadedBodies() {
    std::vector<std::string> bodies;
    for (const RecordedRequest& upload : uploads()) bodies.push_back(upload.body);
    return bodies;
  }
  std::size_t logins() { return sandbox().pds().calls(kLogin); }

  void uploadTwoEntriesThroughAPipe(const std::string& jobs);

  std::string a_, b_, c_;
};

TEST_F(BatchE2e, OneLoginAndOneLinePerEntryInManifestOrder) {
  const std::string manifest = fmt::format(
      "{{\"file\": \"{}\", \"tags\": [\"x\", \"y z\"]}}\n"
      "{{\"file\": \"{}\", \"mimeType\": \"application/x-custom; v=2\"}}\n"
      "{{\"file\": \"{}\"}}\n",
      a_, b_, c_);
  ProcessResult result = runBatch(manifest, /*onStdin=*/true);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, recordLine("first file\n", "text/plain") + "\n" +
                            recordLine(std::string("\x00\x01second", 8), "application/x-custom; v=2") + "\n" +
                            recordLine("third, no extension\n", "text/plain; charset=utf-8") + "\n");
  EXPECT_EQ(logins(), 1u);
  EXPECT_EQ(sandbox().pds().calls(kMint), 3u);
  // The whole batch rides on one connection per server, no entry paying for
  // a fresh handshake; at the PDS a token minted ahead may overlap the one
  // before it, which takes a second.
  EXPECT_EQ(sandbox().plc().connections(), 1u);
  EXPECT_LE(sandbox().pds().connections(), 2u);
  EXPECT_EQ(sandbox().instance().connections(), 1u);
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].query, "tag=x&tag=y+z");
  EXPECT_EQ(sent[1].query, "");
  EXPECT_EQ(sent[1].header("Content-Type"), "application/x-custom; v=2");
  // A token serves one upload only.
  EXPECT_NE(sent[0].header("Authorization"), sent[1].header("Authorization"));
  EXPECT_NE(sent[1].header("Authorization"), sent[2].header("Authorization"));
}

// Values are separated by any white space, not by lines, and read by the
// record rules.
TEST_F(BatchE2e, ManifestLayoutsReadAsTheSameEntries) {
  struct Case {
    const char* name;
    std::string manifest;
  };
  const Case cases[] = {
      {.name = "blank lines",
       .manifest = fmt::format("\n\n{{\"file\":\"{}\"}}\n\n  \n{{\"file\":\"{}\"}}\n\n", a_, b_)},
      {.name = "one line", .manifest = fmt::format("{{\"file\":\"{}\"}} {{\"file\":\"{}\"}}", a_, b_)},
      {.name = "no separator", .manifest = fmt::format("{{\"file\":\"{}\"}}{{\"file\":\"{}\"}}", a_, b_)},
      {.name = "spread over lines",
       .manifest = fmt::format("{{\n  \"file\":\n    \"{}\"\n}}\n{{\"file\"\n:\n\"{}\"}}", a_, b_)},
      {.name = "other letter case", .manifest = fmt::format("{{\"FILE\":\"{}\"}}\n{{\"File\":\"{}\"}}\n", a_, b_)},
      {.name = "extra members",
       .manifest = fmt::format("{{\"file\":\"{}\",\"note\":[1,{{}}]}}\n{{\"size\":3,\"file\":\"{}\"}}\n", a_, b_)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox().instance().clearRecords();
    ProcessResult result = runBatch(c.manifest);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(testing::outputLines(result.out).size(), 2u);
    EXPECT_EQ(uploadedBodies(), (std::vector<std::string>{"first file\n", std::string("\x00\x01second", 8)}));
  }
}

TEST_F(BatchE2e, AnEmptyManifestStillLogsInAndSucceedsSilently) {
  for (const char* manifest : {"", " \n\t\n"}) {
    ProcessResult result = runBatch(manifest);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
  // An empty override counts as none, so it does not clash with --batch.
  ProcessResult emptyOverride = runBatch("", /*onStdin=*/true, {"--mime-type", ""});
  EXPECT_EQ(emptyOverride.exitCode, 0) << emptyOverride.err;
  EXPECT_EQ(logins(), 3u);
  EXPECT_TRUE(uploads().empty());
}

// A batch stops at the first entry that fails; the records before it stay on
// standard output and the message names the entry.
TEST_F(BatchE2e, StopsAtTheFirstFailingEntryKeepingEarlierRecords) {
  const std::string missing = a_ + ".missing";
  const std::string fifo = a_ + ".fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string entryA = fmt::format("{{\"file\":\"{}\"}}\n", a_);
  const std::string entryB = fmt::format("{{\"file\":\"{}\"}}\n", b_);
  const std::string entryC = fmt::format("{{\"file\":\"{}\"}}\n", c_);
  struct Case {
    const char* name;
    std::string manifest;
    std::size_t records;
    std::string error;
    bool whileReading = true;  // the failure is the manifest's: nothing after it is ever handed out
  };
  const Case cases[] = {
      {.name = "no file",
       .manifest = entryA + entryB + "{\"mimeType\":\"text/plain\"}\n" + entryC,
       .records = 2,
       .error = "upload: batch entry 3 (line 3) names no file"},
      {.name = "empty file",
       .manifest = entryA + entryB + "{\"file\":\"\"}\n" + entryC,
       .records = 2,
       .error = "upload: batch entry 3 (line 3) names no file"},
      {.name = "null",
       .manifest = entryA + entryB + "null\n" + entryC,
       .records = 2,
       .error = "upload: batch entry 3 (line 3) names no file"},
      {.name = "syntax error",
       .manifest = entryA + entryB + entryC + "{\"file\": nope}\n" + entryA,
       .records = 3,
       .error = "upload: reading batch entry 4 (line 4): invalid JSON at offset"},
      {.name = "syntax error at entry 3",
       .manifest = entryA + entryB + "{\"file\": nope}\n" + entryC + entryA + entryB + entryC,
       .records = 2,
       .error = "upload: reading batch entry 3 (line 3): invalid JSON at offset"},
      {.name = "cut off",
       .manifest = entryA + "{\"file\":",
       .records = 1,
       .error = "upload: reading batch entry 2 (line 2): unexpected EOF"},
      {.name = "not an object",
       .manifest = entryA + "[\"" + b_ + "\"]\n",
       .records = 1,
       .error = "upload: reading batch entry 2 (line 2): expected an object"},
      {.name = "tags not a list",
       .manifest = entryA + "{\"file\":\"" + b_ + "\",\"tags\":\"x\"}\n",
       .records = 1,
       .error = "upload: reading batch entry 2 (line 2): member \"tags\""},
      {.name = "byte-order mark",
       .manifest = "\xef\xbb\xbf" + entryA,
       .records = 0,
       .error = "upload: reading batch entry 1 (line 1): invalid character byte 0xEF at offset 0"},
      {.name = "missing file",
       .manifest = entryA + fmt::format("{{\"file\":\"{}\"}}\n", missing) + entryC,
       .records = 1,
       .error = fmt::format("upload: {0}: open {0}: no such file or directory", missing),
       .whileReading = false},
      {.name = "unseekable file",
       .manifest = entryA + fmt::format("{{\"file\":\"{}\"}}\n", fifo) + entryC,
       .records = 1,
       .error = fmt::format("upload: {0}: {0} is a pipe, not a regular file", fifo),
       .whileReading = false},
  };
  for (const char* jobs : {"1", "4"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, --jobs {}", c.name, jobs));
      sandbox().instance().clearRecords();
      ProcessResult result = runBatch(c.manifest, /*onStdin=*/false, {"--jobs", jobs});
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_TRUE(result.err.starts_with("oxel: " + c.error)) << result.err;
      // The error, then what the run did and how to complete it, unless
      // it did nothing.
      const std::vector<std::string> said = testing::outputLines(result.err);
      ASSERT_EQ(said.size(), c.records == 0 ? 1u : 3u) << result.err;
      if (c.records == 0) continue;
      EXPECT_TRUE(said[1].starts_with(fmt::format("hint: entry {}", c.records + 1))) << said[1];
      EXPECT_NE(said[1].find(fmt::format("; {} record", c.records)), std::string::npos) << said[1];
      EXPECT_TRUE(said[2].starts_with("hint: complete the run with: oxel upload --skip-recorded ")) << said[2];
      EXPECT_EQ(testing::outputLines(result.out).size(), c.records) << result.out;
      // Side by side, an entry after one whose file fails may have started
      // before the failure was known; after a broken manifest entry none does.
      if (std::string_view(jobs) == "1" || c.whileReading) {
        EXPECT_EQ(uploads().size(), c.records);
      }
    }
  }
}

// The instance's named error reaches the user without the batch's prefix;
// the records already printed show how far the batch got.
TEST_F(BatchE2e, AnInstanceRefusalEndsTheBatchWithItsNameAndMessage) {
  sandbox().instance().answerOnce(kUpload, CannedAnswer::xrpcError(400, "BlobTooLarge", "over the limit"));
  ProcessResult result = runBatch(fmt::format("{{\"file\":\"{}\"}}\n{{\"file\":\"{}\"}}\n", a_, b_));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "oxel: BlobTooLarge: over the limit\n");
  EXPECT_EQ(uploads().size(), 1u);
}

// Each entry is handled as soon as its value is complete: entry 2 is written
// only after record 1 has come out, so a batch that waited for more input
// before uploading would never get there.
TEST_F(BatchE2e, UploadsEachEntryAsItArrivesFromAPipe) {
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(fmt::format("--jobs {}", jobs));
    sandbox().pds().clearRecords();
    uploadTwoEntriesThroughAPipe(jobs);
  }
}

// A batch cut short by ^C while several uploads wait for their answers ends
// them all at once; no record is written for any of them.
TEST_F(BatchE2e, AnInterruptStopsEveryUploadInFlight) {
  sandbox().instance().faultAlways(kUpload, testing::Fault::stall());
  std::string manifest;
  for (const std::string& path : {a_, b_, c_, a_, b_}) manifest += fmt::format("{{\"file\":\"{}\"}}\n", path);
  auto started = std::chrono::steady_clock::now();
  ProcessResult result = runInterrupted({"upload", "--batch", writeFile("manifest.jsonl", manifest), "--jobs", "4"},
                                        [this] { return uploads().size() >= 4; });
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("interrupted"), std::string::npos) << result.err;
  EXPECT_EQ(testing::outputLines(result.err).size(), 1u) << result.err;
  EXPECT_EQ(uploads().size(), 4u);
}

// A PDS that holds a token request must not hold up the end of a batch that
// has failed: the mints made ahead for it, its own among them, are dropped
// with it.
TEST_F(BatchE2e, AFailedEntryEndsTheBatchAtOnceWhileAMintIsHeld) {
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    sandbox().pds().clearProgramming();
    sandbox().pds().faultAlways(kMint, testing::Fault::stall());
    const std::string missing = a_ + ".missing";
    std::string manifest;
    for (const std::string& path : {missing, b_, c_}) manifest += fmt::format("{{\"file\":\"{}\"}}\n", path);
    const auto started = std::chrono::steady_clock::now();
    ProcessResult result = run({"upload", "--jobs", jobs, "--batch", writeFile("manifest.jsonl", manifest)});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, fmt::format("oxel: upload: {0}: open {0}: no such file or directory\n", missing));
    EXPECT_EQ(uploads().size(), 0u);
  }
}

void BatchE2e::uploadTwoEntriesThroughAPipe(const std::string& jobs) {
  ProcessOptions options;
  options.env = testing::sandboxEnv(sandbox());
  ChildProcess oxel({OXEL_BINARY, "upload", "--batch", "-", "--jobs", jobs}, options);
  oxel.write(fmt::format("{{\"file\":\"{}\"}}\n", a_));
  std::optional<std::string> first = oxel.readLine(std::chrono::seconds(30));
  ASSERT_TRUE(first) << "no record for entry 1 while the manifest is still open";
  EXPECT_EQ(*first, recordLine("first file\n", "text/plain"));
  // The entry's file is closed before the next value is read.
  for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", oxel.pid()))) {
    std::error_code ignored;
    EXPECT_NE(std::filesystem::read_symlink(fd.path(), ignored).string(), a_);
  }
  oxel.write(fmt::format("{{\"file\":\"{}\"}}\n", c_));
  std::optional<std::string> second = oxel.readLine(std::chrono::seconds(30));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, recordLine("third, no extension\n", "text/plain; charset=utf-8"));
  ProcessResult rest = oxel.finish();
  EXPECT_EQ(rest.exitCode, 0) << rest.err;
  EXPECT_EQ(rest.out, "");
  EXPECT_EQ(rest.err, "");
  EXPECT_EQ(logins(), 1u);
}

// A batch of ten distinct files, for the tests of entries side by side.
class JobsE2e : public BatchE2e {
 protected:
  void SetUp() override {
    BatchE2e::SetUp();
    for (int i = 1; i <= 10; ++i) {
      contents_.push_back(fmt::format("entry {} of ten\n", i));
      paths_.push_back(writeFile(fmt::format("f{}.txt", i), contents_.back()));
    }
  }

  // The manifest of the ten files, with entry `missing` (if any) naming a
  // file that does not exist.
  std::string manifest(int missing = 0) const {
    std::string text;
    for (int i = 1; i <= 10; ++i) {
      std::string path = i == missing ? paths_[i - 1] + ".missing" : paths_[i - 1];
      text += fmt::format("{{\"file\": \"{}\", \"tags\": [\"n{}\"]}}\n", path, i);
    }
    return text;
  }

  std::vector<std::string> contents_;
  std::vector<std::string> paths_;
};

// Answers held back by the instance in a shuffled order come back out of
// order, yet the records are written in manifest order, byte for byte what
// one entry at a time writes.
TEST_F(JobsE2e, RecordsComeOutInManifestOrderWhateverOrderTheAnswersCome) {
  using std::chrono::milliseconds;
  sandbox().instance().delayAnswers(
      kUpload, {milliseconds(600), milliseconds(0), milliseconds(400), milliseconds(100), milliseconds(500),
                milliseconds(0), milliseconds(300), milliseconds(50), milliseconds(200), milliseconds(0)});
  ProcessResult side = runBatch(manifest(), /*onStdin=*/true, {"--jobs", "4"});
  ASSERT_EQ(side.exitCode, 0) << side.err;
  EXPECT_EQ(side.err, "");
  EXPECT_EQ(logins(), 1u);
  EXPECT_EQ(sandbox().pds().calls(kMint), 10u);
  EXPECT_LE(sandbox().instance().connections(), 4u);
  // The instance records an upload once it has dealt with it: not in manifest order.
  ASSERT_EQ(uploadedBodies().size(), 10u);
  EXPECT_NE(uploadedBodies(), contents_);
  std::set<std::string> tokens;
  for (const RecordedRequest& upload : uploads()) tokens.insert(upload.header("Authorization"));
  EXPECT_EQ(tokens.size(), 10u) << "a token serves one upload only";

  sandbox().instance().clearRecords();
  ProcessResult one = runBatch(manifest(), /*onStdin=*/true, {"--jobs", "1"});
  ASSERT_EQ(one.exitCode, 0) << one.err;
  EXPECT_EQ(uploadedBodies(), contents_);
  EXPECT_EQ(side.out, one.out);
  EXPECT_EQ(testing::outputLines(one.out).size(), 10u);
  EXPECT_EQ(testing::outputLines(one.out).front(), recordLine(contents_.front(), "text/plain"));
}

// Entry 5 fails while entries before it are still on their way: those
// finish and are written, no entry after it starts, and its error ends the
// batch.
TEST_F(JobsE2e, AFailureAtEntryFiveKeepsRecordsOneToFour) {
  using std::chrono::milliseconds;
  sandbox().instance().delayAnswers(kUpload,
                                    {milliseconds(0), milliseconds(700), milliseconds(700), milliseconds(700)});
  ProcessResult result = runBatch(manifest(5), /*onStdin=*/false, {"--jobs", "4"});
  EXPECT_EQ(result.exitCode, 1);
  std::string missing = paths_[4] + ".missing";
  const std::vector<std::string> said = testing::outputLines(result.err);
  ASSERT_EQ(said.size(), 3u) << result.err;
  EXPECT_EQ(said[0], fmt::format("oxel: upload: {0}: open {0}: no such file or directory", missing));
  EXPECT_EQ(said[1], fmt::format("hint: entry 5 ({}) failed; 4 records printed before it; the entries after it were "
                                 "not started",
                                 missing));
  EXPECT_TRUE(said[2].starts_with("hint: complete the run with: oxel upload --skip-recorded REFS ")) << said[2];
  std::string want;
  for (int i = 0; i < 4; ++i) want += recordLine(contents_[i], "text/plain") + "\n";
  EXPECT_EQ(result.out, want);
  EXPECT_EQ(logins(), 1u);
  EXPECT_EQ(uploads().size(), 4u);
}

// Token requests in flight together that all meet an expired access token
// lead to one refresh of the session, not one each.
TEST_F(JobsE2e, ConcurrentTokenRequestsRefreshAnExpiredSessionOnce) {
  using std::chrono::milliseconds;
  sandbox().pds().delayAnswers(kMint, std::vector<milliseconds>(4, milliseconds(800)));
  std::thread expirer([this] {
    // Once the login is through, and while the first tokens are held back.
    while (logins() == 0) std::this_thread::sleep_for(milliseconds(5));
    sandbox().expireAccessTokens();
  });
  ProcessResult result = runBatch(manifest(), /*onStdin=*/false, {"--jobs", "4"});
  expirer.join();
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(testing::outputLines(result.out).size(), 10u);
  EXPECT_EQ(logins(), 1u);
  EXPECT_EQ(sandbox().pds().calls(kRefresh), 1u);
  // Refused: the four running and up to four minted ahead of them; then one each.
  EXPECT_GE(sandbox().pds().calls(kMint), 11u);
  EXPECT_LE(sandbox().pds().calls(kMint), 18u);
}

// Eight entries side by side before an instance of the test's own that
// answers each entry as its tag says: entry 5 is refused at once, and entries
// 6 to 8 are held (`stall`) or busy (`busy`) for as long as they are asked.
class StoppingE2e : public JobsE2e {
 protected:
  enum class Later { Stall, Busy };

  void SetUp() override {
    JobsE2e::SetUp();
    auto started = testing::LoopbackServer::start(
        {.name = "instance of the test"},
        testing::Routes().add("POST", kUpload, [this](testing::Exchange& exchange) { answer(exchange); }));
    ASSERT_TRUE(started) << started.error().text();
    instance_ = std::move(*started);
  }
  ~StoppingE2e() override {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    release_.notify_all();
  }

  void answer(testing::Exchange& exchange) {
    const std::string tag = exchange.request().get_param_value("tag");
    std::string body;
    exchange.streamBody([&body](std::string_view piece) {
      body += piece;
      return true;
    });
    const bool later = tag == "n6" || tag == "n7" || tag == "n8";
    if (tag == "n5") {
      exchange.reply(CannedAnswer::xrpcError(400, "InvalidRequest", "refused"));
    } else if (later && later_ == Later::Busy) {
      exchange.reply(CannedAnswer::xrpcError(503, "NotReady", "").withHeader("Retry-After", "0"));
    } else if (tag == "n7") {
      std::unique_lock lock(mutex_);
      release_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
    } else {
      const nlohmann::json link = {{"$link", testing::rawCid(body)}};
      exchange.replyJson(
          200, {{"blob", {{"ref", link}, {"mimeType", "text/plain"}, {"size", body.size()}}}, {"ipfsRoot", link}});
    }
  }

  ProcessResult runEight(const std::vector<std::string>& moreFlags) {
    ProcessOptions options;
    options.env = testing::sandboxEnv(sandbox());
    options.env["OXEL_SERVER"] = instance_->url();
    std::vector<std::string> args{"upload", "--jobs", "8", "--batch", writeFile("manifest.jsonl", manifest())};
    args.insert(args.end(), moreFlags.begin(), moreFlags.end());
    return testing::runOxel(args, options);
  }

  std::size_t uploadsTagged(const std::string& tag) const {
    std::size_t count = 0;
    for (const RecordedRequest& upload : instance_->requests(kUpload)) count += upload.query == "tag=" + tag ? 1 : 0;
    return count;
  }

  Later later_ = Later::Stall;
  std::mutex mutex_;
  std::condition_variable release_;
  bool released_ = false;
  // Last, so that it stops before what its routes use goes away.
  std::unique_ptr<testing::LoopbackServer> instance_;
};

// Once entry 5 has failed for good nothing after it can be written, so the
// batch stops every later entry at once, whether it is waiting for an answer
// that never comes or for its next try, and ends as soon as entries 1 to 4
// are written: as fast as one entry at a time would.
TEST_F(StoppingE2e, AFailedEntryStopsEveryLaterOneAtOnce) {
  struct Case {
    const char* name;
    Later later;
    std::vector<std::string> flags;
  };
  const Case cases[] = {
      {.name = "entry 7 never answers", .later = Later::Stall, .flags = {}},
      {.name = "entries 6 to 8 busy, with retries", .later = Later::Busy, .flags = {"--retry", "5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    later_ = c.later;
    instance_->clearRecords();
    const auto started = std::chrono::steady_clock::now();
    ProcessResult result = runEight(c.flags);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.exitCode, 1);
    const std::vector<std::string> said = testing::outputLines(result.err);
    ASSERT_EQ(said.size(), 3u) << result.err;
    EXPECT_EQ(said[0], "oxel: InvalidRequest: refused");
    EXPECT_TRUE(said[1].starts_with("hint: entry 5 (")) << said[1];
    EXPECT_TRUE(said[1].ends_with(") failed; 4 records printed before it; the entries after it were not started"))
        << said[1];
    std::vector<std::string> records = testing::outputLines(result.out);
    ASSERT_EQ(records.size(), 4u) << result.out;
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_NE(records[i].find(testing::rawCid(contents_[i])), std::string::npos) << records[i];
    }
    // Without the stop: until the client's own limit for a stalled entry,
    // and at least 15 s of back-off for the busy ones.
    EXPECT_LT(took, std::chrono::seconds(10));
    for (const char* tag : {"n6", "n7", "n8"}) EXPECT_LE(uploadsTagged(tag), 1u) << tag;
  }
}

// Eight workers meet an expired access token together and the PDS refuses
// the refresh: one of them asks, and the others share its refusal.
TEST_F(JobsE2e, ARefusedRefreshIsAskedForOnceAndSharedByEveryWaitingWorker) {
  using std::chrono::milliseconds;
  sandbox().pds().delayAnswers(kMint, std::vector<milliseconds>(8, milliseconds(800)));
  sandbox().pds().answerAlways(kRefresh, CannedAnswer::xrpcError(400, "ExpiredToken", "Token has been revoked"));
  std::thread expirer([this] {
    while (logins() == 0) std::this_thread::sleep_for(milliseconds(5));
    sandbox().expireAccessTokens();
  });
  ProcessResult result = runBatch(manifest(), /*onStdin=*/false, {"--jobs", "8", "--retry", "2"});
  expirer.join();
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("ExpiredToken: Token has been revoked"), std::string::npos) << result.err;
  EXPECT_EQ(sandbox().pds().calls(kRefresh), 1u);
  EXPECT_EQ(uploads().size(), 0u);
}

// Under `ulimit -n 256` a batch of 64 side by side runs out of descriptors
// (an open file, a connection to each server and a context's wake-up each):
// that ends the batch like any failure, saying what ran short and what to
// lower, never by a signal.
// Under `ulimit -n 256` a batch of 64 side by side runs out of descriptors
// (each entry holds its file, a connection to each server and a context to
// cancel it by). That ends the command like any failure, with an error that
// names the shortage and a hint at what to lower, never by a signal (lower
// limits ran out at an entry's context, which used to abort).
TEST(BatchOutOfDescriptors, IsSaidNotDiedOf) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers test memory through a pipe: with no descriptor left, every check they make fails";
#endif
  // A round trip of 40 ms keeps all 64 entries on their way at once.
  auto sandbox = testing::Sandbox::start({.delay = std::chrono::milliseconds(20)});
  ASSERT_TRUE(sandbox) << sandbox.error().text();
  testing::TempDir dir;
  std::string manifest;
  for (int i = 0; i < 300; ++i) {
    manifest +=
        fmt::format("{{\"file\": \"{}\"}}\n", dir.write(fmt::format("f{}.txt", i), fmt::format("file {}\n", i)));
  }
  const std::string manifestFile = dir.write("manifest.jsonl", manifest);
  for (unsigned limit : {256u, 128u, 32u, 16u}) {
    SCOPED_TRACE(limit);
    ProcessOptions options;
    options.env = testing::sandboxEnv(**sandbox);
    options.openFileLimit = limit;
    ProcessResult r =
        testing::runStoppingPartway(**sandbox, {"upload", "--jobs", "64", "--batch", manifestFile}, options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 1);
    std::vector<std::string> err = testing::outputLines(r.err);
    // Then the run's own hints: which entry failed, how to complete the run.
    ASSERT_GE(err.size(), 2u) << r.err;
    EXPECT_TRUE(err[0].starts_with("oxel: ") && err[0].ends_with(": too many open files")) << r.err;
    EXPECT_TRUE(err[1].starts_with(fmt::format("hint: the process may have {} files open at once (ulimit -n)", limit)))
        << r.err;
    if (limit == 256) {
      EXPECT_TRUE(err[1].ends_with(", too few for --jobs 64: lower --jobs, or raise the limit")) << r.err;
    }
  }
}

}  // namespace
}  // namespace oxel
