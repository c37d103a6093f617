// What a batch says when one of its entries fails, whatever failed: the
// error line, then a hint that names the entry by its number and its file or
// CID, what was printed before it and what was not started, and for an
// upload the command that completes the run.
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cid.h"
#include "e2e.h"
#include "nsids.h"

namespace oxel {
namespace {

using testing::CannedAnswer;
using testing::E2eTest;
using testing::ProcessResult;

using namespace testing::nsid;

// The instance's answer to an upload of `content` as text/plain.
CannedAnswer storedAnswer(const std::string& content) {
  const nlohmann::json link = {{"$link", testing::rawCid(content)}};
  return CannedAnswer::json(
      200, {{"blob", {{"ref", link}, {"mimeType", "text/plain"}, {"size", content.size()}}}, {"ipfsRoot", link}});
}

class FailureHintsE2e : public E2eTest {};

TEST_F(FailureHintsE2e, AFailedEntryIsNamedWithWhatWasAndWasNotDone) {
  const std::string a = writeFile("a.txt", "alpha\n");
  const std::string b = writeFile("b.txt", "bravo\n");
  const std::string c = writeFile("c.txt", "charlie\n");
  const std::string refs = writeFile("refs.jsonl", "");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    std::vector<std::string> said;  // standard error, line by line
  };
  const std::string notHeld = "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku";
  const Case cases[] = {
      {.name = "the instance refuses entry 3",
       .arrange =
           [&] {
             sandbox().instance().answerOnce(kUpload, storedAnswer("alpha\n"));
             sandbox().instance().answerOnce(kUpload, storedAnswer("bravo\n"));
             sandbox().instance().answerOnce(kUpload, CannedAnswer::xrpcError(400, "BlobRejected", "not this one"));
           },
       .args = {"upload", a, b, c},
       .said = {"oxel: BlobRejected: not this one",
                fmt::format("hint: entry 3 of 3 ({}) failed; 2 records printed before it", c),
                fmt::format("hint: complete the run with: oxel upload --skip-recorded {0} {1} {2} {3} >> {0}", refs, a,
                            b, c)}},
      {.name = "the PDS refuses the first mint",
       .arrange =
           [&] {
             sandbox().pds().answerOnce(kMint, CannedAnswer::xrpcError(400, "InvalidToken",
                                                                       "Token could not be "
                                                                       "verified"));
           },
       .args = {"upload", a, b, c},
       .said = {"oxel: InvalidToken: Token could not be verified",
                fmt::format("hint: entry 1 of 3 ({}) failed; 0 records printed before it; entries 2 to 3 not started",
                            a),
                fmt::format("hint: complete the run with: oxel upload --skip-recorded {0} {1} {2} {3} >> {0}", refs, a,
                            b, c)}},
      {.name = "a file vanished between the check and its turn",
       .arrange = [&] { sandbox().instance().onBodyBytes(kUpload, 1, [&] { ASSERT_EQ(unlink(c.c_str()), 0); }); },
       .args = {"upload", a, b, c},
       .said = {fmt::format("oxel: upload: {0}: open {0}: no such file or directory", c),
                fmt::format("hint: entry 3 of 3 ({}) failed; 2 records printed before it", c),
                fmt::format("hint: complete the run with: oxel upload --skip-recorded {0} {1} {2} {3} >> {0}", refs, a,
                            b, c)}},
      {.name = "a delete of a CID the instance does not hold",
       .arrange = [] {},
       .args = {"delete", notHeld, testing::rawCid("other")},
       .said = {"oxel: FileNotFound: no file with this CID is held for the caller",
                fmt::format("hint: entry 1 of 2 ({}) failed; 0 results printed before it; entry 2 not started",
                            notHeld)}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    sandbox().instance().clearProgramming();
    sandbox().pds().clearProgramming();
    writeFile("c.txt", "charlie\n");
    writeFile("refs.jsonl", "");
    each.arrange();
    // Standard output goes to a file, as a CI job's records would.
    ProcessResult r = runWithStdout(refs, each.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(testing::outputLines(r.err), each.said) << r.err;
  }
}

}  // namespace
}  // namespace oxel
