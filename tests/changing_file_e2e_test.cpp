// An upload sends exactly the bytes it measured: a file that grows while it
// is sent goes out at its measured length, one that shrinks fails the upload
// (and the server is not left waiting for the rest), one rewritten while it
// is sent is judged by the bytes that went out, and anything whose size is
// not known up front is refused before any request.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "cid.h"
#include "e2e.h"
#include "nsids.h"
#include "records.h"

namespace oxel {
namespace {

using testing::E2eTest;
using testing::ProcessResult;
using testing::RecordedRequest;

using namespace testing::nsid;

// Far more than the loopback socket buffers hold, so that when the instance
// has taken the first mebibyte the binary is still reading the file; and no
// multiple of any read size, so that the read that reaches the measured end
// would also take what follows it.
constexpr off_t kFileSize = (32 << 20) + 1000;
constexpr std::uint64_t kChangeAt = 1 << 20;

class ChangingFileE2e : public E2eTest {
 protected:
  // A file of kFileSize zero bytes (a hole: nothing is written to disk).
  std::string sparseFile(const std::string& name) {
    std::string path = writeFile(name, "");
    EXPECT_EQ(truncate(path.c_str(), kFileSize), 0);
    return path;
  }
  // Sets the file's size once the instance has received kChangeAt bytes.
  void resizeMidUpload(const std::string& path, off_t size) {
    sandbox().instance().onBodyBytes(kUpload, kChangeAt, [path, size] { ASSERT_EQ(truncate(path.c_str(), size), 0); });
  }
  std::vector<RecordedRequest> uploads() { return sandbox().instance().requests(kUpload); }
  // The instance records an upload once it has dealt with it, which may be
  // after the binary has already given up on it.
  std::vector<RecordedRequest> uploadsOnceRecorded(std::size_t count) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (uploads().size() < count && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return uploads();
  }

  // A batch that fails after earlier entries keeps their records on standard
  // output; only the secrets are checked.
  ProcessResult runBatch(const std::string& manifest) {
    testing::ProcessOptions options = testing::withEnv(testing::sandboxEnv(sandbox()));
    options.stdinData = manifest;
    ProcessResult result = testing::runOxel({"upload", "--batch", "-"}, options);
    ProcessResult streams = result;
    streams.exitCode = 0;
    EXPECT_TRUE(testing::ranCleanly(streams, sandbox()));
    return result;
  }
};

// What the file gains past its measured end is a request of its own: sent
// on the same connection, the instance would take it for the next one.
TEST_F(ChangingFileE2e, AFileThatGrowsGoesOutAtItsMeasuredLength) {
  const std::string path = sparseFile("growing.bin");
  sandbox().instance().onBodyBytes(kUpload, kChangeAt, [path] {
    const std::string smuggled = "POST /xrpc/smuggled HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_EQ(write(fd.get(), smuggled.data(), smuggled.size()), static_cast<ssize_t>(smuggled.size()));
  });
  ProcessResult r = run({"upload", "--mime-type", "application/octet-stream", path});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(fmt::format("\"size\": {},", kFileSize)), std::string::npos) << r.out;
  // One request of exactly the declared length, and nothing after it that the
  // extra bytes could have started.
  ASSERT_EQ(sandbox().instance().requests().size(), 1u);
  RecordedRequest upload = uploads().at(0);
  EXPECT_EQ(upload.header("Content-Length"), std::to_string(kFileSize));
  EXPECT_EQ(upload.bodySize, static_cast<std::uint64_t>(kFileSize));
  EXPECT_TRUE(upload.bodyComplete);
}

TEST_F(ChangingFileE2e, AFileThatShrinksFailsTheUpload) {
  const std::string single = sparseFile("shrinking.bin");
  const std::string entry = sparseFile("shrinking-entry.bin");
  const std::string url = sandbox().env().at("OXEL_SERVER") + "/xrpc/" + kUpload;
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> args;
    std::string stdinData;
    std::string prefix;  // before the message of the upload itself
  };
  const Case cases[] = {
      {.name = "single upload", .path = single, .args = {"upload", single}, .stdinData = "", .prefix = ""},
      {.name = "batch entry",
       .path = entry,
       .args = {"upload", "--batch", "-"},
       .stdinData = fmt::format("{{\"file\":\"{}\"}}\n", entry),
       .prefix = fmt::format("upload: {}: ", entry)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox().instance().clearRecords();
    resizeMidUpload(c.path, kFileSize / 2);
    testing::ProcessOptions options;
    options.stdinData = c.stdinData;
    ProcessResult r = run(c.args, options);
    EXPECT_EQ(r.exitCode, 1);
    const std::regex expected(fmt::format(
        "oxel: {0}{1} changed size during the upload: Post \"{2}\": sending the request body: the body ended "
        "after [0-9]+ of its {3} bytes\n",
        c.prefix, c.path, url, kFileSize));
    EXPECT_TRUE(std::regex_match(r.err, expected)) << r.err;
    std::vector<RecordedRequest> sent = uploadsOnceRecorded(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].bodyComplete);
    EXPECT_LT(sent[0].bodySize, static_cast<std::uint64_t>(kFileSize));
  }
}

// The hash runs beside the send, yet on the very bytes that went out: of a
// file rewritten while it is sent, the instance gets a mix of the old and the
// new content, and that mix is what the answer is held against. An answer
// that names the file's content before or after the change (what a hash of a
// second read, or of a read running ahead of the send, would give) fails.
TEST_F(ChangingFileE2e, AFileRewrittenDuringTheUploadIsJudgedByTheBytesSent) {
  const std::string before = testing::patterned(kFileSize);
  std::string after = before;
  std::reverse(after.begin(), after.end());
  const std::string path = writeFile("rewritten.bin", before);
  struct Case {
    const char* name;
    std::string answeredCid;  // empty: the CID of what the instance got
  };
  const Case cases[] = {
      {.name = "a true answer", .answeredCid = ""},
      {.name = "the content before the change", .answeredCid = testing::rawCid(before)},
      {.name = "the content after the change", .answeredCid = testing::rawCid(after)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox().instance().clearRecords();
    writeFile("rewritten.bin", before);
    if (!c.answeredCid.empty()) {
      sandbox().misreportUpload(testing::InstanceService::kAnyContent, {{"ref", {{"$link", c.answeredCid}}}});
    }
    // In place, at the same size: the file is never shorter than measured.
    sandbox().instance().onBodyBytes(kUpload, kChangeAt, [path, &after] {
      UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_EQ(pwrite(fd.get(), after.data(), after.size(), 0), static_cast<ssize_t>(after.size()));
    });
    ProcessResult r = run({"upload", "--mime-type", "application/octet-stream", path});
    if (c.answeredCid.empty()) {
      ASSERT_EQ(r.exitCode, 0) << r.err;
      const std::string cid = testing::recordCid(r.out);
      // The instance files what it got under the CID of those bytes.
      EXPECT_TRUE(sandbox().storedFile(cid)) << cid;
      EXPECT_NE(cid, testing::rawCid(before)) << "the change came before the file was sent whole";
      EXPECT_NE(cid, testing::rawCid(after));
      continue;
    }
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    const std::regex expected(fmt::format(
        "oxel: upload: {}: the instance stored other content \\(cid {} for {} bytes; sent bafkrei[a-z2-7]+ for {} "
        "bytes\\)\n",
        path, c.answeredCid, kFileSize, kFileSize));
    EXPECT_TRUE(std::regex_match(r.err, expected)) << r.err;
  }
}

TEST_F(ChangingFileE2e, OnlyARegularFileOrABlockDeviceIsUploaded) {
  const std::string fifo = writeFile("fifo", "");
  ASSERT_EQ(unlink(fifo.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = fifo + ".d";
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  const std::string good = writeFile("good.txt", "good\n");
  struct Case {
    std::string path;
    const char* kind;
  };
  const Case cases[] = {{.path = "/dev/zero", .kind = "a character device"},
                        {.path = fifo, .kind = "a pipe"},
                        {.path = directory, .kind = "a directory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string refusal =
        fmt::format("{} is {}, not a regular file: only a file whose size is known before the upload can be sent\n",
                    c.path, c.kind);
    ProcessResult single = run({"upload", c.path});
    EXPECT_EQ(single.exitCode, 1);
    EXPECT_EQ(single.err, "oxel: " + refusal);
    EXPECT_TRUE(sandbox().instance().requests().empty());

    ProcessResult batch = runBatch(fmt::format("{{\"file\":\"{}\"}}\n{{\"file\":\"{}\"}}\n", good, c.path));
    EXPECT_EQ(batch.exitCode, 1);
    EXPECT_EQ(batch.err.substr(0, batch.err.find('\n') + 1), fmt::format("oxel: upload: {}: {}", c.path, refusal));
    EXPECT_NE(batch.err.find(fmt::format("\nhint: entry 2 ({}) failed; 1 record printed before it;", c.path)),
              std::string::npos)
        << batch.err;
    EXPECT_EQ(std::count(batch.out.begin(), batch.out.end(), '\n'), 1) << "the first entry's record: " << batch.out;
    sandbox().instance().clearRecords();
  }
}

}  // namespace
}  // namespace oxel
