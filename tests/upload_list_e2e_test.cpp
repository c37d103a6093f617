// Several files named on the upload command line: one login, the batch's
// rules, records as lines in argument order.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e.h"
#include "nsids.h"

namespace oxel {
namespace {

using testing::E2eTest;
using testing::ProcessResult;

using namespace testing::nsid;

// Each test starts with three small files of distinct content, so the body of an upload tells
// which file it came from.
class UploadListE2e : public E2eTest {
 protected:
  void SetUp() override {
    // Overriding SetUp replaces the base fixture's, and the test framework calls only the
    // override, so the base set-up has to be called here, before the files are written.
    E2eTest::SetUp();
    a_ = writeFile("a.txt", "alpha\n");
    b_ = writeFile("b.txt", "bravo\n");
    c_ = writeFile("c.txt", "charlie\n");
  }

  std::vector<std::string> uploadedBodies() {
    std::vector<std::string> bodies;
    for (const auto& upload : sandbox().instance().requests(kUpload)) bodies.push_back(upload.body);
    return bodies;
  }

  // Both servers forget what they received, so the call counts read afterwards cover one run only.
  // Without this, the login count of 1 expected in the loop below would also include the earlier
  // run.
  void clearRequests() {
    sandbox().pds().clearRecords();
    sandbox().instance().clearRecords();
  }

  std::string a_, b_, c_;
};

TEST_F(UploadListE2e, OneLoginOneTokenEachRecordsAsLinesInArgumentOrder) {
  ProcessResult one = run({"upload", "--tag", "v1.2.0", a_, b_, c_});
  ASSERT_EQ(one.exitCode, 0) << one.err;
  EXPECT_EQ(one.err, "");
  EXPECT_EQ(sandbox().pds().calls(kLogin), 1u);
  EXPECT_EQ(sandbox().pds().calls(kMint), 3u);
  EXPECT_EQ(uploadedBodies(), (std::vector<std::string>{"alpha\n", "bravo\n", "charlie\n"}));
  for (const auto& upload : sandbox().instance().requests(kUpload)) EXPECT_EQ(upload.query, "tag=v1.2.0");
  // Every token went to its own upload.
  std::vector<std::string> tokens;
  for (const auto& upload : sandbox().instance().requests(kUpload)) tokens.push_back(upload.header("Authorization"));
  // Inequality doesn't carry over from neighbours: the first and third token could match while
  // both differ from the second, so all three pairs are compared.
  EXPECT_NE(tokens[0], tokens[1]);
  EXPECT_NE(tokens[1], tokens[2]);
  EXPECT_NE(tokens[0], tokens[2]);
  // Three newlines mean one line per record: a record indented over several lines would raise the
  // count.
  std::size_t lines = 0;
  for (char c : one.out) lines += c == '\n' ? 1 : 0;
  EXPECT_EQ(lines, 3u);
  // "alpha\n" is five letters and a newline, so its size is 6. No space follows the colon in this
  // compact form.
  EXPECT_NE(one.out.find("\"size\":6"), std::string::npos);

  // With several jobs the uploads may overlap, so the order of the bodies is not compared, only
  // the output, which must match the one-by-one run exactly. Three jobs give each file its own,
  // while two leave one file waiting.
  for (const char* jobs : {"3", "2"}) {
    SCOPED_TRACE(jobs);
    clearRequests();
    ProcessResult side = run({"upload", "--tag", "v1.2.0", "--jobs", jobs, a_, b_, c_});
    EXPECT_EQ(side.exitCode, 0) << side.err;
    EXPECT_EQ(side.out, one.out);
    EXPECT_EQ(sandbox().pds().calls(kLogin), 1u);
    EXPECT_EQ(sandbox().pds().calls(kMint), 3u);
  }
}

// Every file named is opened and measured before the login: a mistake in
// the list costs no request and sends nothing, wherever it stands.
TEST_F(UploadListE2e, AFileThatCannotBeSentIsRefusedBeforeTheLogin) {
  const std::string missing = a_ + ".missing";
  const std::string folder = a_ + ".d";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The bad name stands in the middle of the first list and at the end of the second, which also
  // asks for two jobs. The folder is passed with a trailing slash: the message repeats it as
  // given, and the hint still shows a single slash before the star.
  const Case cases[] = {
      {.args = {"upload", a_, missing, c_},
       .err = fmt::format("oxel: upload: {0}: open {0}: no such file or directory\n"
                          "hint: nothing was sent: every file named is opened and measured before the login\n",
                          missing)},
      {.args = {"upload", "--jobs", "2", a_, c_, folder + "/"},
       .err = fmt::format("oxel: upload: {0}/: {0}/ is a directory, not a regular file: only a file whose size is "
                          "known before the upload can be sent\n"
                          "hint: {0}/ is a directory: name the files in it instead, such as {0}/*; nothing was sent\n",
                          folder)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    clearRequests();
    ProcessResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // No request at either server means that a_, which is fine and stands first in both lists, was
    // not sent either.
    EXPECT_TRUE(sandbox().pds().requests().empty());
    EXPECT_TRUE(sandbox().instance().requests().empty());
  }
}

TEST_F(UploadListE2e, OneFileKeepsTheIndentedRecordAndRefusesJobs) {
  ProcessResult r = run({"upload", a_});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // A single file's record opens with a brace, a newline and two spaces, unlike the one-line
  // records of a list.
  EXPECT_TRUE(r.out.starts_with("{\n  \"$type\": \"dev.oxel.file\",\n")) << r.out;
  ProcessResult jobs = run({"upload", "--jobs", "2", a_});
  EXPECT_EQ(jobs.exitCode, 1);
  EXPECT_EQ(jobs.err, "oxel: --jobs is for a batch (--batch, or several files): a single upload sends one file\n");
}

}  // namespace
}  // namespace oxel
