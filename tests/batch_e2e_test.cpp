// The batch upload, run as users run it: the built binary against the
// loopback PDS and instance, with manifests from files, standard input and a
// pipe whose writer is still at work.
#include <sys/stat.h>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cid.h"
#include "e2e.h"

namespace oxel {
namespace {

using testing::CannedAnswer;
using testing::ChildProcess;
using testing::E2eTest;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RecordedRequest;

constexpr const char* kUpload = "dev.oxel.repo.uploadFile";
constexpr const char* kLogin = "com.atproto.server.createSession";
constexpr const char* kMint = "com.atproto.server.getServiceAuth";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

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
  // The whole batch rides on one connection per server: no entry pays for a
  // fresh handshake.
  EXPECT_EQ(sandbox().plc().connections(), 1u);
  EXPECT_EQ(sandbox().pds().connections(), 1u);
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
      {"blank lines", fmt::format("\n\n{{\"file\":\"{}\"}}\n\n  \n{{\"file\":\"{}\"}}\n\n", a_, b_)},
      {"one line", fmt::format("{{\"file\":\"{}\"}} {{\"file\":\"{}\"}}", a_, b_)},
      {"no separator", fmt::format("{{\"file\":\"{}\"}}{{\"file\":\"{}\"}}", a_, b_)},
      {"spread over lines", fmt::format("{{\n  \"file\":\n    \"{}\"\n}}\n{{\"file\"\n:\n\"{}\"}}", a_, b_)},
      {"other letter case", fmt::format("{{\"FILE\":\"{}\"}}\n{{\"File\":\"{}\"}}\n", a_, b_)},
      {"extra members", fmt::format("{{\"file\":\"{}\",\"note\":[1,{{}}]}}\n{{\"size\":3,\"file\":\"{}\"}}\n", a_, b_)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox().instance().clearRecords();
    ProcessResult result = runBatch(c.manifest);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(lines(result.out).size(), 2u);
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
  };
  const Case cases[] = {
      {"no file", entryA + entryB + "{\"mimeType\":\"text/plain\"}\n" + entryC, 2,
       "upload: batch entry 3 names no file"},
      {"empty file", entryA + entryB + "{\"file\":\"\"}\n" + entryC, 2, "upload: batch entry 3 names no file"},
      {"null", entryA + entryB + "null\n" + entryC, 2, "upload: batch entry 3 names no file"},
      {"syntax error", entryA + entryB + entryC + "{\"file\": nope}\n" + entryA, 3,
       "upload: reading batch entry 4: invalid JSON at offset"},
      {"cut off", entryA + "{\"file\":", 1, "upload: reading batch entry 2: unexpected EOF"},
      {"not an object", entryA + "[\"" + b_ + "\"]\n", 1, "upload: reading batch entry 2: expected an object"},
      {"tags not a list", entryA + "{\"file\":\"" + b_ + "\",\"tags\":\"x\"}\n", 1,
       "upload: reading batch entry 2: member \"tags\""},
      {"byte-order mark", "\xef\xbb\xbf" + entryA, 0,
       "upload: reading batch entry 1: invalid character byte 0xEF at offset 0"},
      {"missing file", entryA + fmt::format("{{\"file\":\"{}\"}}\n", missing) + entryC, 1,
       fmt::format("upload: {0}: open {0}: no such file or directory", missing)},
      {"unseekable file", entryA + fmt::format("{{\"file\":\"{}\"}}\n", fifo) + entryC, 1,
       fmt::format("upload: {0}: {0} is a pipe, not a regular file", fifo)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox().instance().clearRecords();
    ProcessResult result = runBatch(c.manifest);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.starts_with("oxel: " + c.error)) << result.err;
    EXPECT_EQ(lines(result.err).size(), 1u) << result.err;
    EXPECT_EQ(lines(result.out).size(), c.records) << result.out;
    EXPECT_EQ(uploads().size(), c.records);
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
  ProcessOptions options;
  options.env = testing::sandboxEnv(sandbox());
  ChildProcess oxel({OXEL_BINARY, "upload", "--batch", "-"}, options);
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

}  // namespace
}  // namespace oxel
