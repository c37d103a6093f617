// Several files named on the upload command line: one login, the batch's
// rules, records as lines in argument order.
#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "nsids.h"

namespace oxel {
namespace {

using testing::E2eTest;
using testing::ProcessResult;

using namespace testing::nsid;

// Whether anything opened the file while the watch was on.
class OpenWatch {
 public:
  // The watch counts only opens that happen after it is added, so it must be built after the file
  // is written and before the program runs. A failed setup records a test failure but lets
  // construction finish. That matters because opened() would then return false, which would
  // otherwise look like proof that nobody touched the file.
  explicit OpenWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0) ADD_FAILURE() << "cannot watch " << path;
  }
  ~OpenWatch() { close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  bool opened() const {
    // The kernel fills the buffer with inotify_event structures, hence the alignment. Only the
    // arrival of an event counts, not its content. The descriptor is non-blocking, so an empty
    // queue makes read fail at once and the answer is false. Reading also drains the queue, so a
    // second call does not report the same open again.
    alignas(inotify_event) char buffer[4096];
    return read(fd_, buffer, sizeof buffer) > 0;
  }

 private:
  int fd_;
};

class UploadListE2e : public E2eTest {
 protected:
  // Each file has its own text, so a request body tells which file it came from. "alpha\n" is five
  // letters and a newline, which gives the "size":6 that the tests look for.
  void SetUp() override {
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

  // Call counts add up over runs. Without this reset, a second run in the same test would be
  // checked against the logins and tokens of the first as well.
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
  // All three pairs are compared, since the first token differing from the second, and the second
  // from the third, would still allow the first and third to be equal.
  for (const auto& upload : sandbox().instance().requests(kUpload)) tokens.push_back(upload.header("Authorization"));
  EXPECT_NE(tokens[0], tokens[1]);
  EXPECT_NE(tokens[1], tokens[2]);
  EXPECT_NE(tokens[0], tokens[2]);
  std::size_t lines = 0;
  for (char c : one.out) lines += c == '\n' ? 1 : 0;
  EXPECT_EQ(lines, 3u);
  EXPECT_NE(one.out.find("\"size\":6"), std::string::npos);

  // Three jobs give each file its own, while two are fewer than the files. Either way the output
  // must equal that of the run without --jobs byte for byte. The order of the bodies is not
  // checked here, because parallel uploads may arrive in any order.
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

TEST_F(UploadListE2e, MissingSecondFileStopsBeforeTheThirdIsOpened) {
  const std::string missing = a_ + ".missing";
  OpenWatch third(c_);
  ProcessResult r = runStoppingPartway(sandbox(), {"upload", a_, missing, c_});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "oxel: upload: " + missing + ": open " + missing + ": no such file or directory\n");
  // The first newline being the last character means exactly one line. On empty output both sides
  // would wrap to the same huge value and agree, so the size check that follows is what shows that
  // a record is there.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;  // the first record, alone
  EXPECT_NE(r.out.find("\"size\":6"), std::string::npos);
  EXPECT_EQ(uploadedBodies(), std::vector<std::string>{"alpha\n"});
  EXPECT_FALSE(third.opened());
}

TEST_F(UploadListE2e, OneFileKeepsTheIndentedRecordAndRefusesJobs) {
  ProcessResult r = run({"upload", a_});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\n  \"$type\": \"dev.oxel.file\",\n")) << r.out;
  ProcessResult jobs = run({"upload", "--jobs", "2", a_});
  EXPECT_EQ(jobs.exitCode, 1);
  EXPECT_EQ(jobs.err, "oxel: --jobs is for a batch (--batch, or several files): a single upload sends one file\n");
}

}  // namespace
}  // namespace oxel
