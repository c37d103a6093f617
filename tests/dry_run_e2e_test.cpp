// Uploads that send nothing (--dry-run) and batches that complete an earlier
// run (--skip-recorded), against the loopback PDS and instance.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cid.h"
#include "e2e.h"
#include "nsids.h"
#include "records.h"

namespace oxel {
namespace {

using testing::E2eTest;
using testing::ProcessOptions;
using testing::ProcessResult;

using namespace testing::nsid;

// Gives one manifest line, newline included. The path goes in without JSON escaping, so it must
// not contain quotes or backslashes. The doubled braces are how fmt writes single ones.
std::string entry(const std::string& path) {
  return fmt::format("{{\"file\":\"{}\"}}\n", path);
}

// A file that cannot be opened reads as empty text, so callers that need content must check for
// it.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Adds two helpers to the shared end-to-end fixture: running the program with its output in a
// file, which the append runs depend on, and counting the uploads that reached the instance.
class DryRunE2e : public E2eTest {
 protected:
  // A run whose standard output goes where `shellRedirect` sends it (such
  // as ">> refs.jsonl"), as a user's shell would.
  ProcessResult runRedirected(const std::vector<std::string>& args, const std::string& shellRedirect,
                              std::uint64_t fileSizeLimit = 0) {
    // The shell sets up the redirection and then replaces itself with the program, so the exit
    // code is the program's own. "$@" passes each argument on unchanged, and the final "sh" fills
    // $0, which would otherwise swallow the first word of the command. The redirection text is
    // parsed by the shell, so a path in it must not contain spaces or special characters.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" " + shellRedirect, "sh"};
    for (std::string& word : testing::oxelCommand(args)) argv.push_back(std::move(word));
    ProcessOptions options;
    options.env = testing::sandboxEnv(sandbox());
    options.fileSizeLimit = fileSizeLimit;
    ProcessResult result = testing::runProcess(argv, options);
    EXPECT_TRUE(testing::ranCleanly(result, sandbox()));
    return result;
  }

  // Counts since the last clearRecords on the instance, not since the last run.
  std::size_t uploads() { return sandbox().instance().requests(kUpload).size(); }
};

// The five entries are a good file, a missing one, a file with its own MIME type, the first file
// again and broken JSON. Problems do not stop the others: three records come out in manifest order
// despite three jobs, the repeated file is reported twice, and the summary counts both failures.
TEST_F(DryRunE2e, ABatchDryRunReportsEveryProblemAndUploadsNothing) {
  const std::string a = writeFile("a.txt", "first file\n");
  // The length is given because the text starts with a zero byte, at which a plain C string would
  // end: two bytes plus the six of "second" make 8.
  const std::string b = writeFile("b.bin", std::string("\x00\x01second", 8));
  const std::string missing = a + ".missing";
  const std::string manifest = writeFile(
      "m.jsonl", fmt::format("{{\"file\":\"{}\",\"tags\":[\"v1\"]}}\n{}{{\"file\":\"{}\",\"mimeType\":\"x/y\"}}\n{}"
                             "{{\"file\": nope}}\n",
                             a, entry(missing), b, entry(a)));
  ProcessOptions options;
  options.env = testing::sandboxEnv(sandbox());
  ProcessResult r = testing::runOxel({"upload", "--dry-run", "--jobs", "3", "--batch", manifest}, options);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            fmt::format("{{\"file\":\"{0}\",\"cid\":\"{1}\",\"size\":11,\"mimeType\":\"text/plain\",\"tags\":["
                        "\"v1\"]}}\n"
                        "{{\"file\":\"{2}\",\"cid\":\"{3}\",\"size\":8,\"mimeType\":\"x/y\",\"tags\":[]}}\n"
                        "{{\"file\":\"{0}\",\"cid\":\"{1}\",\"size\":11,\"mimeType\":\"text/plain\",\"tags\":[]}}"
                        "\n",
                        a, testing::rawCid("first file\n"), b, testing::rawCid(std::string("\x00\x01second", 8))));
  // The parser stops at the "o" of "nope".
  const std::size_t badOffset = readFile(manifest).rfind("nope") + 1;
  EXPECT_EQ(r.err,
            fmt::format("oxel: upload: batch entry 2 (line 2): open {}: no such file or directory\n"
                        "oxel: upload: reading batch entry 5 (line 5): invalid JSON at offset {}: syntax error while "
                        "parsing value - invalid literal\n"
                        "oxel: upload: dry run: 2 of 5 files cannot be uploaded\n",
                        missing, badOffset));
  EXPECT_EQ(uploads(), 0u);
  // A dry run is not offline: it logs in and asks for a token, once for the whole batch and not
  // once per file.
  EXPECT_EQ(sandbox().pds().calls(kLogin), 1u);
  EXPECT_EQ(sandbox().pds().calls(kMint), 1u);
}

// The type follows from the name, since the content is 18 bytes of plain text and still counts as
// image/jpeg. The second run proves that the login is real: with a wrong password even a dry run
// fails.
TEST_F(DryRunE2e, ASingleDryRunProvesTheSettings) {
  const std::string path = writeFile("photo.jpg", "not really a photo");
  ProcessResult r = run({"upload", "--dry-run", "--tag", "t", path});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("{{\"file\":\"{}\",\"cid\":\"{}\",\"size\":18,\"mimeType\":\"image/jpeg\",\"tags\":["
                               "\"t\"]}}\n",
                               path, testing::rawCid("not really a photo")));
  ProcessOptions wrongPassword;
  wrongPassword.env["OXEL_APP_PASSWORD"] = "wrong-wrong-wrong-wrong";
  ProcessResult refused = run({"upload", "--dry-run", path}, wrongPassword);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("AuthenticationRequired"), std::string::npos) << refused.err;
  EXPECT_EQ(uploads(), 0u);
}

// A batch that failed at entry 6 is completed by a run that appends to its
// own records: the instance sees entries 6 to 10 only, and the file ends up
// with each record once, in manifest order.
TEST_F(DryRunE2e, SkipRecordedCompletesAFailedBatch) {
  std::vector<std::string> paths;
  std::string manifestText;
  for (int i = 1; i <= 10; ++i) {
    paths.push_back(writeFile(fmt::format("f{}", i), fmt::format("content of file {}\n", i)));
    manifestText += entry(paths.back());
  }
  const std::string manifest = writeFile("release.jsonl", manifestText);
  const std::string refs = writeFile("refs.jsonl", "");
  // Index 5 is f6. Removing it makes the batch fail there, after five uploads.
  ASSERT_EQ(::unlink(paths[5].c_str()), 0);
  ProcessResult first = runRedirected({"upload", "--batch", manifest}, "> " + refs);
  (void)first;
  EXPECT_EQ(uploads(), 5u);

  // Written under the same name, so the path in the manifest becomes valid again. Clearing both
  // servers makes the counts below belong to the rerun alone.
  writeFile("f6", "content of file 6\n");
  sandbox().instance().clearRecords();
  sandbox().pds().clearRecords();
  // The records file is read and appended to by the same run. It has to be ">>": with ">" the
  // shell would empty the file before the program could read which entries are done.
  ProcessResult rerun =
      runRedirected({"upload", "--jobs", "3", "--skip-recorded", refs, "--batch", manifest}, ">> " + refs);
  ASSERT_EQ(rerun.exitCode, 0) << rerun.err;
  EXPECT_EQ(rerun.err, "oxel: upload: 5 entries skipped: already recorded for this instance\n");
  std::vector<std::string> uploaded;
  for (const auto& request : sandbox().instance().requests(kUpload)) uploaded.push_back(request.body);
  // Three jobs may deliver in any order, so both lists are sorted. The wanted one needs it too,
  // because as text "file 10" comes before "file 6".
  std::sort(uploaded.begin(), uploaded.end());
  std::vector<std::string> wanted;
  for (int i = 6; i <= 10; ++i) wanted.push_back(fmt::format("content of file {}\n", i));
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(uploaded, wanted);
  std::vector<std::string> cids;
  std::istringstream lines(readFile(refs));
  for (std::string line; std::getline(lines, line);) cids.push_back(testing::recordCid(line));
  std::vector<std::string> all;
  for (int i = 1; i <= 10; ++i) all.push_back(testing::rawCid(fmt::format("content of file {}\n", i)));
  // Not sorted, unlike the uploads: the records must be in manifest order even when the uploads
  // were not.
  EXPECT_EQ(cids, all);
  // Only the entries sent cost a token: none for the five left out.
  EXPECT_EQ(sandbox().pds().calls(kMint), 5u);

  // With every entry recorded there is nothing to send, and nothing is
  // asked of the PDS or the instance: no login, no token.
  sandbox().pds().clearRecords();
  sandbox().instance().clearRecords();
  ProcessResult nothingLeft =
      runRedirected({"upload", "--jobs", "8", "--skip-recorded", refs, "--batch", manifest}, ">> " + refs);
  ASSERT_EQ(nothingLeft.exitCode, 0) << nothingLeft.err;
  EXPECT_EQ(nothingLeft.err, "oxel: upload: 10 entries skipped: already recorded for this instance\n");
  EXPECT_EQ(sandbox().pds().requests().size(), 0u);
  EXPECT_EQ(sandbox().instance().requests().size(), 0u);
}

// A full disk stops a batch partway: the record it could not write whole is
// not left half written, and the completion the hint gives publishes the rest.
TEST_F(DryRunE2e, SkipRecordedCompletesABatchStoppedByAFullDisk) {
  std::string manifestText;
  for (int i = 1; i <= 10; ++i) manifestText += entry(writeFile(fmt::format("g{}", i), fmt::format("data {}\n", i)));
  const std::string manifest = writeFile("release.jsonl", manifestText);
  const std::string refs = writeFile("refs.jsonl", "");
  // The limit applies to the size of a file the program writes, so the write that would pass 1000
  // bytes fails as it would on a full disk.
  constexpr std::uint64_t kRoom = 1000;  // bytes: room for a few records only
  ProcessResult full = runRedirected({"upload", "--batch", manifest}, "> " + refs, kRoom);
  EXPECT_EQ(full.exitCode, 1);
  EXPECT_NE(full.err.find("write: file too large"), std::string::npos) << full.err;
  const std::string kept = readFile(refs);
  ASSERT_FALSE(kept.empty());
  EXPECT_LE(kept.size(), kRoom);
  // The next run appends to this file, and a cut line would merge with its first record into one
  // that cannot be read.
  EXPECT_EQ(kept.back(), '\n') << "a record cut short";

  ProcessResult rest = runRedirected({"upload", "--skip-recorded", refs, "--batch", manifest}, ">> " + refs);
  ASSERT_EQ(rest.exitCode, 0) << rest.err;
  std::vector<std::string> cids;
  std::istringstream lines(readFile(refs));
  for (std::string line; std::getline(lines, line);) cids.push_back(testing::recordCid(line));
  std::vector<std::string> all;
  for (int i = 1; i <= 10; ++i) all.push_back(testing::rawCid(fmt::format("data {}\n", i)));
  // Ten records in order show that the kept ones were skipped and the remaining ones added once.
  // Uploads are not counted, because a file whose record did not fit may already have reached the
  // instance.
  EXPECT_EQ(cids, all);
}

// The CID of the recorded file is the same, but its provider is another host, so the entry is
// uploaded and not skipped. The count is printed even when it is zero.
TEST_F(DryRunE2e, SkipRecordedMatchesOnlyThisInstancesRecords) {
  const std::string a = writeFile("a.txt", "hello");
  const std::string manifest = writeFile("m.jsonl", entry(a));
  const std::string elsewhere = writeFile(
      "refs.jsonl", fmt::format(R"({{"cid":{{"$link":"{}"}},"size":5,"providers":["https://other.example"]}})",
                                testing::rawCid("hello")));
  ProcessResult r = run({"upload", "--skip-recorded", elsewhere, "--batch", manifest});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(uploads(), 1u);
  EXPECT_EQ(r.err, "oxel: upload: 0 entries skipped: already recorded for this instance\n");

  // Records that cannot be read fail the command before the login.
  struct Case {
    std::string refs;
    std::string err;
  };
  // The records file is checked as a whole: in the second case record 1 is readable, and the run
  // still fails over the type of "size" in record 2.
  const Case cases[] = {
      {.refs = a + ".missing",
       .err = fmt::format("oxel: upload: reading the records of {0}.missing: open {0}.missing: no such file "
                          "or directory\n",
                          a)},
      {.refs = writeFile("bad.jsonl", "{\"cid\":{\"$link\":\"bafkreione\"},\"size\":1}\n{\"size\":\"x\"}\n"),
       .err = fmt::format(
           "oxel: upload: reading the records of {}/bad.jsonl: record 2 (line 2): member \"size\": expected an "
           "integer, got a string\n",
           a.substr(0, a.rfind('/')))},
      // A manifest given where the records go skips nothing: it is refused.
      {.refs = manifest,
       .err = fmt::format("oxel: upload: reading the records of {}: record 1 (line 1): not a file reference: it has "
                          "no \"cid\" (records are what upload prints)\n",
                          manifest)},
  };
  for (const Case& c : cases) {
    ProcessResult failed = run({"upload", "--skip-recorded", c.refs, "--batch", manifest});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.err, c.err);
  }
  // The one login belongs to the successful run at the top; the three failing runs add none.
  EXPECT_EQ(sandbox().pds().calls(kLogin), 1u);
}

}  // namespace
}  // namespace oxel
