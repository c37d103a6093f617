// --verbose and OXEL_VERBOSE against the local stack: the log a CI job gets
// on a standard error that is a pipe, what it holds for upload, pin, delete
// and cid, and that without it standard error is as it always was.

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cid.h"
#include "e2e.h"
#include "nsids.h"

namespace oxel {
namespace {

using testing::CannedAnswer;
using testing::E2eTest;
using testing::ProcessResult;
using testing::withEnv;

using namespace testing::nsid;

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class LogE2e : public E2eTest {
 protected:
  // The log with what changes from run to run put in words: the servers'
  // URLs, the token's expiry and every duration.
  std::string normalized(std::string text) {
    text = replaceAll(text, sandbox().pds().url(), "{pds}");
    text = replaceAll(text, sandbox().instance().url(), "{instance}");
    text = replaceAll(text, sandbox().plc().url(), "{plc}");
    text = std::regex_replace(text, std::regex("exp=[0-9]+"), "exp={exp}");
    return std::regex_replace(
        text, std::regex("(in|after|retrying in) [0-9][0-9.]*(ms|s|m|h)([0-9][0-9.]*(ms|s|m|h))*"), "$1 {time}");
  }

  std::string mintLine(const char* method) {
    return fmt::format("oxel: GET {{pds}}/xrpc/{}?aud={}&exp={{exp}}&lxm={}: 200 in {{time}}", kMint,
                       replaceAll(sandbox().env().at("OXEL_AUD"), ":", "%3A"), method);
  }
};

// What the issue asks a CI job to see: ten files, one answer that asks for
// another try, standard error a pipe. Every request is there once, with
// nothing secret in it; the entries come in order, each with its file,
// size and CID; the summary ends it. Without --verbose only the retry's
// line is written, as it always was.
TEST_F(LogE2e, ATenEntryBatchWithOneRetryLogsEveryRequestAndEntry) {
  std::vector<std::string> files;
  std::vector<std::string> contents;
  for (int i = 1; i <= 10; ++i) {
    contents.push_back(fmt::format("entry {} of the release\n", i));
    files.push_back(writeFile(fmt::format("f{:02}.txt", i), contents.back()));
  }
  const CannedAnswer busy = CannedAnswer::xrpcError(503, "NotReady", "").withHeader("Retry-After", "0");
  std::vector<std::string> args{"upload", "--verbose", "--retry", "1"};
  args.insert(args.end(), files.begin(), files.end());
  sandbox().instance().answerOnce(kUpload, busy);
  ProcessResult logged = run(args);
  ASSERT_EQ(logged.exitCode, 0) << logged.err;
  EXPECT_EQ(testing::outputLines(logged.out).size(), 10u);

  const std::string retry = fmt::format(
      "oxel: warning: upload: {}: {}: 503 Service Unavailable: \"NotReady\"; retrying in {{time}} (attempt 2 of 2)",
      files[0], kUpload);
  std::vector<std::string> want{
      fmt::format("oxel: GET {{plc}}/{}: 200 in {{time}}", sandbox().user().did),
      fmt::format("oxel: POST {{pds}}/xrpc/{}: 200 in {{time}}", kLogin),
      fmt::format("oxel: POST {{instance}}/xrpc/{}: 503 in {{time}}", kUpload),
      retry,
  };
  std::int64_t bytes = 0;
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < files.size(); ++i) {
    want.push_back(mintLine(kUpload));
    want.push_back(fmt::format("oxel: POST {{instance}}/xrpc/{}: 200 in {{time}}", kUpload));
    entries.push_back(fmt::format("oxel: entry {} ({}): done in {{time}}: {} bytes, cid {}", i + 1, files[i],
                                  contents[i].size(), testing::rawCid(contents[i])));
    bytes += static_cast<std::int64_t>(contents[i].size());
  }
  want.push_back(mintLine(kUpload));  // the retry's own token
  const std::string summary =
      fmt::format("oxel: summary: 10 done, 0 skipped, 0 failed, 0 not started; {} bytes in {{time}}; 1 retry", bytes);
  want.insert(want.end(), entries.begin(), entries.end());
  want.push_back(summary);

  // Mints run ahead of the uploads, so requests of neighbouring entries may
  // interleave; the entries and the summary keep their order.
  std::vector<std::string> got = testing::outputLines(normalized(logged.err));
  std::vector<std::string> sortedGot = got;
  std::ranges::sort(sortedGot);
  std::ranges::sort(want);
  EXPECT_EQ(sortedGot, want) << logged.err;
  std::vector<std::string> entryLines;
  std::ranges::copy_if(got, std::back_inserter(entryLines),
                       [](const std::string& line) { return line.starts_with("oxel: entry "); });
  EXPECT_EQ(entryLines, entries);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), summary);
  EXPECT_LT(std::ranges::find(got, retry), std::ranges::find(got, entries.front()));
  for (const char* secret : {"Authorization", "Bearer", "password"}) {
    EXPECT_EQ(logged.err.find(secret), std::string::npos) << secret;
  }

  sandbox().instance().answerOnce(kUpload, busy);
  args.erase(args.begin() + 1);
  ProcessResult quiet = run(args);
  ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(normalized(quiet.err), retry + "\n");
}

// The variable stands in for the flag, and the flag overrides it; a value
// that reads as neither on nor off is refused before the login.
TEST_F(LogE2e, OxelVerboseTurnsTheLogOnAndAFlagOverridesIt) {
  const std::string file = writeFile("a.txt", "a");
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::vector<std::string> flags;
    int exitCode;
    bool logged;
  };
  const Case cases[] = {
      {.name = "1", .variable = "1", .flags = {}, .exitCode = 0, .logged = true},
      {.name = "true", .variable = "true", .flags = {}, .exitCode = 0, .logged = true},
      {.name = "0", .variable = "0", .flags = {}, .exitCode = 0, .logged = false},
      {.name = "empty", .variable = "", .flags = {}, .exitCode = 0, .logged = false},
      {.name = "0 and the flag", .variable = "0", .flags = {"--verbose"}, .exitCode = 0, .logged = true},
      {.name = "1 and the flag off", .variable = "1", .flags = {"--verbose=false"}, .exitCode = 0, .logged = false},
      {.name = "yes", .variable = "yes", .flags = {}, .exitCode = 1, .logged = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox().pds().clearRecords();
    std::vector<std::string> args{"upload"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(file);
    ProcessResult r = run(args, withEnv({{"OXEL_VERBOSE", c.variable}}));
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.err.find("oxel: summary: 1 done") != std::string::npos, c.logged) << r.err;
    if (c.exitCode == 1) {
      EXPECT_EQ(r.err, "oxel: OXEL_VERBOSE=\"yes\" must be 1, true, 0 or false\n");
      EXPECT_EQ(sandbox().pds().calls(kLogin), 0u);
    } else if (!c.logged) {
      EXPECT_EQ(r.err, "");
    }
  }
}

// pin names each record's CID and the state the instance gave it; delete
// names the CID that failed and counts the one never tried; cid names the
// file, its CID, with a hostile name escaped, and needs no request.
TEST_F(LogE2e, PinDeleteAndCidLogTheirEntries) {
  const std::string file = writeFile("a.txt", "pinned content");
  const std::string cid = testing::rawCid("pinned content");
  ProcessResult uploaded = run({"upload", file});
  ASSERT_EQ(uploaded.exitCode, 0) << uploaded.err;
  const std::string refs = writeFile("refs.json", uploaded.out);

  ProcessResult pinned = run({"pin", "--verbose", refs});
  ASSERT_EQ(pinned.exitCode, 0) << pinned.err;
  std::vector<std::string> pinLog = testing::outputLines(normalized(pinned.err));
  EXPECT_NE(std::ranges::find(pinLog, fmt::format("oxel: POST {{instance}}/xrpc/{}: 200 in {{time}}", kPin)),
            pinLog.end())
      << pinned.err;
  ASSERT_GE(pinLog.size(), 2u);
  EXPECT_TRUE(std::regex_match(pinLog[pinLog.size() - 2],
                               std::regex(fmt::format(R"(oxel: entry 1 \({}\): done in \{{time\}}: [a-z]+)", cid))))
      << pinned.err;
  EXPECT_EQ(pinLog.back(), "oxel: summary: 1 done, 0 skipped, 0 failed; 0 bytes in {time}; 0 retries");

  const std::string notHeld = testing::rawCid("held by nobody");
  const std::string never = testing::rawCid("never tried");
  ProcessResult deleted = runStoppingPartway(sandbox(), {"delete", "--verbose", notHeld, never});
  EXPECT_EQ(deleted.exitCode, 1);
  std::vector<std::string> deleteLog = testing::outputLines(normalized(deleted.err));
  EXPECT_NE(std::ranges::find(deleteLog, fmt::format("oxel: POST {{instance}}/xrpc/{}: 400 in {{time}}", kDelete)),
            deleteLog.end())
      << deleted.err;
  EXPECT_NE(std::ranges::find(deleteLog, fmt::format("oxel: entry 1 ({}): failed after {{time}}: FileNotFound: no file "
                                                     "with this CID is held for the caller",
                                                     notHeld)),
            deleteLog.end())
      << deleted.err;
  EXPECT_NE(std::ranges::find(
                deleteLog, "oxel: summary: 0 done, 0 skipped, 1 failed, 1 not started; 0 bytes in {time}; 0 retries"),
            deleteLog.end())
      << deleted.err;
  EXPECT_EQ(deleted.err.find(never + ")"), std::string::npos) << deleted.err;

  const std::string hostile = writeFile("a\x1b[2J.txt", "pinned content");
  ProcessResult hashed = run({"cid", "--verbose", hostile});
  ASSERT_EQ(hashed.exitCode, 0) << hashed.err;
  EXPECT_EQ(normalized(hashed.err),
            fmt::format("oxel: entry 1 ({}): done in {{time}}: cid {}\n"
                        "oxel: summary: 1 done, 0 skipped, 0 failed; 0 bytes in {{time}}; 0 retries\n",
                        replaceAll(hostile, "\x1b", "\\x1b"), cid));
}

}  // namespace
}  // namespace oxel
