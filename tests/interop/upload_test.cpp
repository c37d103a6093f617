/*
 * Runs the command-line tool as one account against the interop stack and checks an upload from
 * several sides. What the tool prints is compared with CIDs computed in the test, with what the
 * instance reports as stored, or with the CID the reference PDS gives the same bytes. Most tests
 * end by comparing a map of PDS calls, so an extra login or token request fails them even when the
 * upload succeeded.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cid.h"
#include "interop.h"
#include "records.h"

namespace oxel::testing {
namespace {

using Calls = std::map<std::string, int>;

// Parses without exceptions: a line that is not JSON becomes a discarded value and keeps its
// place, so the count and the positions of later records still match the output. A newline at the
// end adds no extra value.
std::vector<nlohmann::json> jsonLines(const std::string& text) {
  std::vector<nlohmann::json> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) values.push_back(nlohmann::json::parse(line, nullptr, false));
  return values;
}

class InteropUpload : public InteropTest {
 protected:
  // One record per file, in manifest order, each for content the instance stored.
  void expectRecordsInOrder(const std::string& out, const std::vector<std::string>& contents) {
    std::vector<nlohmann::json> records = jsonLines(out);
    // Has to come before the loop, which indexes records by the positions in contents. A fatal
    // assertion leaves just this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_EQ(records.size(), contents.size()) << out;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(linkOf(records[i], "cid"), rawCid(contents[i]));
      auto stored = stack().storedFile(rawCid(contents[i]));
      ASSERT_TRUE(stored.has_value() && stored->is_object());
    }
  }
};

// Follows one file from the tool's output to the instance's own view of it, where the account and
// both tags, in command-line order, must have arrived.
TEST_F(InteropUpload, OneFileReachesTheInstanceUnderTheCallersAccount) {
  std::string content = "a file that crossed the reference PDS\n";
  std::string path = writeFile("notes.txt", content);
  ProcessResult result = runAsAlice({"upload", "--tag", "release", "--tag", "v1", path});
  ASSERT_EQ(result.exitCode, 0) << result.err;

  nlohmann::json record = nlohmann::json::parse(result.out, nullptr, false);
  ASSERT_TRUE(record.is_object()) << result.out;
  EXPECT_EQ(record.value("$type", ""), "dev.oxel.file");
  EXPECT_EQ(linkOf(record, "cid"), rawCid(content));
  EXPECT_EQ(linkOf(record, "ipfsRoot"), cidV1(CidCodec::DagPb, sha256(content)));
  // The fallback -1 equals no content size, so a record without a size fails here.
  EXPECT_EQ(record.value("size", -1), static_cast<int>(content.size()));

  auto stored = stack().storedFile(rawCid(content));
  ASSERT_TRUE(stored.has_value()) << stored.error().text();
  EXPECT_EQ(stored->value("claimants", nlohmann::json()), nlohmann::json::array({stack().account("alice").did}));
  EXPECT_EQ(stored->value("tags", nlohmann::json()), nlohmann::json::array({"release", "v1"}));
  // The two fallbacks differ on purpose: if both sides lacked a MIME type, "" against "?" would
  // still fail.
  EXPECT_EQ(stored->value("mimeType", ""), record.value("mimeType", "?"));
  // Whole maps are compared, so a call under another name fails the test just as a wrong count
  // does.
  EXPECT_EQ(pdsCallsSinceStart(),
            (Calls{{"com.atproto.server.createSession", 1}, {"com.atproto.server.getServiceAuth", 1}}));
}

// `oxel cid` computes the CID the reference PDS gives the same bytes as a
// blob, and the one in the record that `upload` prints for them.
TEST_F(InteropUpload, CidAgreesWithTheReferencePdsAndWithTheRecord) {
  // This content is 1048577 bytes, one more than 1 MiB. The pattern repeats after 251 bytes, which
  // divides no power of two, so blocks of such sizes differ: the one at offset 256 begins with 5,
  // not 0.
  std::string cycled((1 << 20) + 1, '\0');
  for (std::size_t i = 0; i < cycled.size(); ++i) cycled[i] = static_cast<char>(i % 251);
  const InteropAccount& alice = stack().account("alice");
  auto session = stack().pdsProcedure("com.atproto.server.createSession",
                                      {{"identifier", alice.did}, {"password", alice.appPassword}});
  ASSERT_TRUE(session) << session.error().text();
  const std::string access = (*session)["accessJwt"].get<std::string>();
  const std::vector<std::string> contents = {"a", "a file that crossed the reference PDS\n", cycled};
  for (std::size_t i = 0; i < contents.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string path = writeFile("file" + std::to_string(i), contents[i]);
    auto blob = stack().pdsUploadBlob(contents[i], access);
    ASSERT_TRUE(blob) << blob.error().text();
    ProcessResult cid = runAsAlice({"cid", path});
    ASSERT_EQ(cid.exitCode, 0) << cid.err;
    // The expected line is the CID, two spaces, the path and a newline. The next check holds the
    // same output against the uploaded record, so the PDS, `cid` and `upload` must agree on one
    // CID.
    EXPECT_EQ(cid.out, (*blob)["blob"]["ref"].value("$link", "") + "  " + path + "\n");
    ProcessResult uploaded = runAsAlice({"upload", path});
    ASSERT_EQ(uploaded.exitCode, 0) << uploaded.err;
    EXPECT_EQ(cid.out, linkOf(nlohmann::json::parse(uploaded.out), "cid") + "  " + path + "\n");
  }
}

// The three entries differ in form: a bare file, one that sets its MIME type and one with tags.
// The values given in the manifest must reach the instance.
TEST_F(InteropUpload, BatchLogsInOnceAndMintsATokenPerFile) {
  const std::vector<std::string> contents = {"first file\n", "second file\n", "third file\n"};
  std::string manifest;
  manifest += R"({"file":")" + writeFile("one.txt", contents[0]) + "\"}\n";
  manifest += R"({"file":")" + writeFile("two.bin", contents[1]) +
              R"(","mimeType":"application/x-oxel-test"})"
              "\n";
  manifest += R"({"file":")" + writeFile("three.txt", contents[2]) +
              R"(","tags":["batch"]})"
              "\n";
  ProcessResult result = runAsAlice({"upload", "--batch", writeFile("release.jsonl", manifest)});
  ASSERT_EQ(result.exitCode, 0) << result.err;

  // Also guards the two lines below, which dereference the stored file unchecked: the helper has
  // by then found each of these files on the instance.
  ASSERT_NO_FATAL_FAILURE(expectRecordsInOrder(result.out, contents));
  EXPECT_EQ(stack().storedFile(rawCid(contents[1]))->value("mimeType", ""), "application/x-oxel-test");
  EXPECT_EQ(stack().storedFile(rawCid(contents[2]))->value("tags", nlohmann::json()), nlohmann::json::array({"batch"}));
  EXPECT_EQ(pdsCallsSinceStart(),
            (Calls{{"com.atproto.server.createSession", 1}, {"com.atproto.server.getServiceAuth", 3}}));
}

// Four entries at a time: the reference PDS answers token requests that
// arrive together over one session, and the records keep manifest order.
TEST_F(InteropUpload, BatchOfFourJobsMintsTokensSideBySideOverOneLogin) {
  std::vector<std::string> contents;
  std::string manifest;
  for (int i = 0; i < 12; ++i) {
    // The number makes each content, and so each CID, different; two records printed in the wrong
    // order would then fail the comparison by position.
    contents.push_back("entry " + std::to_string(i) + " of a batch side by side\n");
    manifest += R"({"file":")" + writeFile("side" + std::to_string(i) + ".txt", contents.back()) + "\"}\n";
  }
  ProcessResult result = runAsAlice({"upload", "--batch", writeFile("side.jsonl", manifest), "--jobs", "4"});
  ASSERT_EQ(result.exitCode, 0) << result.err;

  ASSERT_NO_FATAL_FAILURE(expectRecordsInOrder(result.out, contents));
  // Twelve entries need twelve tokens, but the four jobs must share a single login instead of
  // opening one each.
  EXPECT_EQ(pdsCallsSinceStart(),
            (Calls{{"com.atproto.server.createSession", 1}, {"com.atproto.server.getServiceAuth", 12}}));
}

}  // namespace
}  // namespace oxel::testing
