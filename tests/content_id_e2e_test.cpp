// Content IDs computed by the binary itself: `oxel cid`, and every upload's
// answer held against the hash of the bytes that went out.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cid.h"
#include "e2e.h"
#include "loopback_server.h"
#include "nsids.h"
#include "records.h"

namespace oxel {
namespace {

using testing::E2eTest;
using testing::ProcessOptions;
using testing::ProcessResult;

using namespace testing::nsid;

class ContentIdE2e : public E2eTest {
 protected:
  // A batch run: a failed one keeps its earlier records, so only the secrets
  // are checked, not an empty standard output.
  ProcessResult runKeepingRecords(const std::vector<std::string>& args) {
    ProcessOptions options;
    options.env = testing::sandboxEnv(sandbox());
    ProcessResult result = testing::runOxel(args, options);
    ProcessResult streams = result;
    streams.exitCode = 0;
    EXPECT_TRUE(testing::ranCleanly(streams, sandbox()));
    return result;
  }
};

// No settings at all, no network: one line per file in argument order, a
// file that cannot be read reported where it comes, the rest still printed.
TEST_F(ContentIdE2e, CidPrintsEveryFileItCanRead) {
  const std::string a = writeFile("a.txt", "hello");
  const std::string empty = writeFile("empty", "");
  const std::string odd = writeFile("odd\nname", "a");
  const std::string missing = a + ".missing";
  ProcessOptions options;
  options.stdinData = "hello";
  ProcessResult r = testing::runOxel({"cid", a, missing, "-", empty, odd, "/"}, options);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            fmt::format("{0}  {1}\n{0}  -\n{2}  {3}\n{4}  {5}\n", testing::rawCid("hello"), a, testing::rawCid(""),
                        empty, testing::rawCid("a"), a.substr(0, a.rfind('/')) + "/odd\\nname"));
  EXPECT_EQ(r.err, fmt::format("oxel: cid: open {0}: no such file or directory\n"
                               "oxel: cid: reading /: read: is a directory\n"
                               "oxel: cid: 2 of 6 files could not be read\n",
                               missing));
  EXPECT_TRUE(sandbox().pds().requests().empty());

  ProcessResult none = testing::runOxel({"cid"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.err, "oxel: usage: oxel cid FILE|-... or oxel cid --batch FILE|-\n");
}

TEST_F(ContentIdE2e, CidOfAManifestFollowsItsOrderAndReportsBadEntries) {
  const std::string a = writeFile("a.txt", "hello");
  const std::string b = writeFile("b.bin", std::string("\0\1", 2));
  const std::string manifest = writeFile(
      "m.jsonl", fmt::format("{{\"file\":\"{0}\"}}\n{{\"file\":\"{0}.missing\"}}\n{{\"tags\":[]}}\n{{\"file\":\"{1}\", "
                             "\"mimeType\":\"x/y\"}}\n",
                             a, b));
  ProcessResult r = testing::runOxel({"cid", "--batch", manifest});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            fmt::format("{}  {}\n{}  {}\n", testing::rawCid("hello"), a, testing::rawCid(std::string("\0\1", 2)), b));
  EXPECT_EQ(r.err, fmt::format("oxel: cid: open {0}.missing: no such file or directory\n"
                               "oxel: cid: batch entry 3 (line 3) names no file\n"
                               "oxel: cid: 2 of 4 files could not be read\n",
                               a));
}

// The CID `oxel cid` prints is the one the instance gives the same bytes,
// for every kind of file the tests upload.
TEST_F(ContentIdE2e, CidEqualsTheCidOfTheUploadedRecord) {
  const std::vector<std::string> contents = {"",
                                             "a",
                                             "hello world",
                                             "first file\n",
                                             std::string("\x00\x01second", 8),
                                             testing::patterned((1 << 20) + 1),
                                             testing::patterned(8 << 20)};
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const std::string path = writeFile(fmt::format("file{}", i), contents[i]);
    ProcessResult uploaded = run({"upload", path});
    ASSERT_EQ(uploaded.exitCode, 0) << uploaded.err;
    ProcessResult cid = testing::runOxel({"cid", path});
    ASSERT_EQ(cid.exitCode, 0) << cid.err;
    EXPECT_EQ(cid.out, testing::recordCid(uploaded.out) + "  " + path + "\n");
    EXPECT_TRUE(sandbox().storedFile(testing::recordCid(uploaded.out)));
  }
}

// An answer that names other content than the bytes sent is a failure: no
// record, status 1, not retried. A CID of another form is not judged.
TEST_F(ContentIdE2e, AnUploadAnswerIsHeldAgainstTheBytesSent) {
  const std::string content = "hello";
  const std::string path = writeFile("photo.jpg", content);
  const std::string cid = testing::rawCid(content);
  const std::string other = testing::rawCid("other");
  struct Case {
    const char* name;
    nlohmann::json lie;
    std::string err;  // empty: the record is printed
  };
  const Case cases[] = {
      {.name = "another raw CID",
       .lie = {{"ref", {{"$link", other}}}},
       .err = fmt::format(
           "oxel: upload: {}: the instance stored other content (cid {} for 5 bytes; sent {} for 5 bytes)\n", path,
           other, cid)},
      {.name = "another size",
       .lie = {{"size", 6}},
       .err = fmt::format(
           "oxel: upload: {}: the instance stored other content (cid {} for 6 bytes; sent {} for 5 bytes)\n", path, cid,
           cid)},
      {.name = "a CID of another form", .lie = {{"ref", {{"$link", "bafybeinotraw"}}}, {"size", 6}}, .err = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox().instance().clearRecords();
    sandbox().misreportUpload(cid, c.lie);
    ProcessResult r = run({"upload", "--retry", "2", path});
    EXPECT_EQ(sandbox().instance().requests(kUpload).size(), 1u) << "not retried";
    if (!c.err.empty()) {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
      continue;
    }
    EXPECT_EQ(r.exitCode, 0) << r.err;
    nlohmann::json record = nlohmann::json::parse(r.out);
    EXPECT_EQ(record["cid"]["$link"], "bafybeinotraw");
    EXPECT_EQ(record["size"], 6);
  }
}

TEST_F(ContentIdE2e, AWrongCidInABatchIsThatEntrysFailure) {
  std::string manifest;
  std::vector<std::string> contents, paths;
  for (int i = 1; i <= 5; ++i) {
    contents.push_back(testing::patterned(100000 + i));
    paths.push_back(writeFile(fmt::format("f{}", i), contents.back()));
    manifest += fmt::format("{{\"file\":\"{}\"}}\n", paths.back());
  }
  const std::string other = testing::rawCid("other");
  sandbox().misreportUpload(testing::rawCid(contents[2]), {{"ref", {{"$link", other}}}});
  ProcessResult r = runKeepingRecords({"upload", "--jobs", "4", "--batch", writeFile("m.jsonl", manifest)});
  EXPECT_EQ(r.exitCode, 1);
  std::vector<std::string> cids;
  for (std::size_t start = 0, end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
    cids.push_back(testing::recordCid(r.out.substr(start, end - start)));
  }
  EXPECT_EQ(cids, (std::vector<std::string>{testing::rawCid(contents[0]), testing::rawCid(contents[1])}));
  EXPECT_TRUE(
      r.err.starts_with(fmt::format("oxel: upload: {}: the instance stored other content (cid {} for 100003 "
                                    "bytes; sent {} for 100003 bytes)\nhint: entry 3 ({}) failed; 2 records "
                                    "printed before it;",
                                    paths[2], other, testing::rawCid(contents[2]), paths[2])))
      << r.err;
}

// A reset half way through the body: the second try is hashed from its
// first byte, so the whole file's CID is what the answer is held against.
TEST_F(ContentIdE2e, ARetriedUploadIsHashedFromItsFirstByte) {
  const std::string content = testing::patterned(1 << 20);
  const std::string path = writeFile("big.bin", content);
  sandbox().instance().faultOnce(kUpload, testing::Fault::disconnect(300000));
  ProcessResult r = run({"upload", "--retry", "1", path});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(testing::recordCid(r.out), testing::rawCid(content));
  EXPECT_EQ(sandbox().instance().requests(kUpload).size(), 2u);
}

}  // namespace
}  // namespace oxel
