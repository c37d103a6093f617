/*
 * Runs the pin command against the sandbox and checks both what the user sees (exit code, output,
 * errors) and what the servers received. A typical test sets up the instance's answers, writes
 * references to a file or standard input, runs the command, then compares request bodies and the
 * counts of logins and minted tokens. Requests pile up in the sandbox's records, so loops that
 * compare bodies or counts clear them before each run. The tests with --wait script a series of
 * statuses per record and partly run in real time, since the instance's answers say when to ask
 * again.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "e2e.h"
#include "nsids.h"

namespace oxel {
namespace {

using testing::CannedAnswer;
using testing::E2eTest;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::withEnv;

using namespace testing::nsid;
// Start of the error for an unusable first record, which is named without a number; a later one
// has its position before the colon, as in "reference 4: ".
constexpr const char* kReadError = "oxel: pin: reading dev.oxel.file reference: ";

// Pins arrive at the instance, logins and token mints at the PDS, so the helpers deal with both
// servers.
class PinE2e : public E2eTest {
 protected:
  // Answers every pin with a fixed status, so that a test sees exactly what
  // the client sent.
  void answerPinned() { sandbox().instance().answerAlways(kPin, CannedAnswer::json(200, {{"state", "pinned"}})); }

  // Raw bodies in the order the instance recorded them; comparing them as text makes member order
  // and escapes count.
  std::vector<std::string> pinBodies() {
    std::vector<std::string> bodies;
    for (const auto& request : sandbox().instance().requests(kPin)) bodies.push_back(request.body);
    return bodies;
  }

  // Makes counts and bodies start from nothing for the next run. The records of plc() stay, which
  // in these tests only expectNoRequests looks at.
  void clearRequests() {
    sandbox().pds().clearRecords();
    sandbox().instance().clearRecords();
  }

  // Nothing at all went over the network: not the login, not the pin.
  void expectNoRequests() {
    EXPECT_EQ(sandbox().plc().requests().size(), 0u);
    EXPECT_EQ(sandbox().pds().requests().size(), 0u);
    EXPECT_EQ(sandbox().instance().requests().size(), 0u);
  }
};

// The client parses the reference and writes it anew instead of passing the text on. The body
// therefore has a fixed member order whatever the input had: the first case gives size before cid,
// and cid is sent first. Without input for them, ipfsRoot, size and mimeType still travel as empty
// values, while providers and tags are left out.
TEST_F(PinE2e, SendsTheRecordAsReencoded) {
  struct Case {
    const char* name;
    std::string input;
    std::string sent;
  };
  const Case cases[] = {
      {.name = "foreign type, unknown members dropped, providers and tags kept",
       .input =
           R"({"extra":{"x":1},"tags":["t1","t2"],"$type":"app.example.other","size":5,"mimeType":"text/plain",)"
           R"("providers":["https://a.example"],"cid":{"$link":"bafkreiaaa","more":2},"ipfsRoot":{"$link":"bafyroot"}})",
       .sent =
           R"({"file":{"$type":"dev.oxel.file","cid":{"$link":"bafkreiaaa"},"ipfsRoot":{"$link":"bafyroot"},"size":5,)"
           R"("mimeType":"text/plain","providers":["https://a.example"],"tags":["t1","t2"]}})"},
      {.name = "no type, keys in other letter case",
       .input = R"({"CID":{"$LINK":"bafk1"},"IPFSROOT":{"$Link":"r"},"Size":7,"MIMETYPE":"a/b","Tags":["x"]})",
       .sent = R"({"file":{"$type":"dev.oxel.file","cid":{"$link":"bafk1"},"ipfsRoot":{"$link":"r"},"size":7,)"
               R"("mimeType":"a/b","tags":["x"]}})"},
      {.name = "missing members travel as empty values",
       .input = R"({"cid":{"$link":"bafk1"}})",
       .sent =
           R"({"file":{"$type":"dev.oxel.file","cid":{"$link":"bafk1"},"ipfsRoot":{"$link":""},"size":0,"mimeType":""}})"},
      {.name = "HTML characters escaped",
       .input = R"({"cid":{"$link":"a<b>&c"},"mimeType":"text/x\u2028y"})",
       .sent = R"({"file":{"$type":"dev.oxel.file","cid":{"$link":"a\u003cb\u003e\u0026c"},"ipfsRoot":{"$link":""},)"
               R"("size":0,"mimeType":"text/x\u2028y"}})"},
  };
  answerPinned();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this pinBodies() would also return the bodies of the cases before.
    sandbox().instance().clearRecords();
    ProcessResult r = run({"pin", writeFile("ref.json", c.input)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(pinBodies(), std::vector<std::string>{c.sent});
  }
}

// The output of a batch upload: one record per line.
std::string batchOutput(int records) {
  std::string out;
  // Record i carries i in its cid, its ipfsRoot and its size, counted from 1 like the entries in
  // the error messages, so that a body or message can be matched to its line. A doubled brace is
  // fmt's spelling of a single one.
  for (int i = 1; i <= records; ++i) {
    out +=
        fmt::format(R"({{"$type":"dev.oxel.file","cid":{{"$link":"bafk{}"}},"ipfsRoot":{{"$link":"bafy{}"}},"size":{},)"
                    R"("mimeType":"a/b"}})"
                    "\n",
                    i, i, i);
  }
  return out;
}

// The body expected for line i of batchOutput: the same record wrapped in "file". The text inside
// is unchanged because batchOutput already writes the members in the client's order. Change the
// two functions together.
std::string pinSent(int i) {
  return fmt::format(
      R"({{"file":{{"$type":"dev.oxel.file","cid":{{"$link":"bafk{}"}},"ipfsRoot":{{"$link":"bafy{}"}},"size":{},)"
      R"("mimeType":"a/b"}}}})",
      i, i, i);
}

// What the command prints for the answer of answerPinned. It ends with a newline, so the output
// for several records is this text repeated.
constexpr const char* kPinnedAnswer = "{\n  \"state\": \"pinned\"\n}\n";

TEST_F(PinE2e, PinsEveryRecordOfABatchOutputOverOneLogin) {
  answerPinned();
  const std::string batch = batchOutput(10);
  std::vector<std::string> sent;
  std::string answers;
  for (int i = 1; i <= 10; ++i) {
    sent.push_back(pinSent(i));
    answers += kPinnedAnswer;
  }
  struct Case {
    const char* name;
    bool fromStdin;
    std::vector<std::string> flags;
  };
  // The three runs must print the same text; just the order of the requests may differ, and only
  // with --jobs.
  const Case cases[] = {{.name = "file", .fromStdin = false, .flags = {}},
                        {.name = "standard input", .fromStdin = true, .flags = {}},
                        {.name = "file, four at once", .fromStdin = false, .flags = {"--jobs", "4"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearRequests();
    ProcessOptions options;
    if (c.fromStdin) options.stdinData = batch;
    std::vector<std::string> args{"pin"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(c.fromStdin ? "-" : writeFile("refs.jsonl", batch));
    ProcessResult r = run(args, options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, answers);
    EXPECT_EQ(r.err, "");
    // Side by side the requests may go out in any order; the answers still come out in input order.
    std::vector<std::string> bodies = pinBodies();
    // Ranks bodies by their place in sent, since sorting by text would put bafk10 before bafk2. A
    // body that is not in sent goes last and makes the comparison below fail. Without flags
    // nothing is sorted, so there the sending order itself is tested.
    if (!c.flags.empty())
      std::sort(bodies.begin(), bodies.end(), [&](const std::string& a, const std::string& b) {
        return std::find(sent.begin(), sent.end(), a) < std::find(sent.begin(), sent.end(), b);
      });
    EXPECT_EQ(bodies, sent);
    EXPECT_EQ(sandbox().pds().calls(kLogin), 1u);
    // One login serves the whole batch, but each of the ten pins has a token minted for it.
    EXPECT_EQ(sandbox().pds().calls(kMint), 10u);
  }
}

TEST_F(PinE2e, ReadsSeveralInputsInOrder) {
  answerPinned();
  // One record spread over several lines and without a $type. It has the values of batchOutput's
  // third record, so the body expected for it is pinSent(3).
  const std::string indented =
      "{\n  \"cid\": {\"$link\": \"bafk3\"},\n  \"ipfsRoot\": {\"$link\": \"bafy3\"},\n"
      "  \"size\": 3, \"mimeType\": \"a/b\"\n}\n";
  ProcessOptions options;
  options.stdinData = indented;
  // The file holds two records and "-" supplies the third: inputs are read in the order of the
  // arguments, and a record ends where its JSON value ends, not at a line break.
  ProcessResult r = run({"pin", writeFile("two.jsonl", batchOutput(2)), "-"}, options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kPinnedAnswer) + kPinnedAnswer + kPinnedAnswer);
  EXPECT_EQ(pinBodies(), (std::vector<std::string>{pinSent(1), pinSent(2), pinSent(3)}));
  EXPECT_EQ(sandbox().pds().calls(kLogin), 1u);
}

// A value that is no record stops the run where it stands: the records
// before it are pinned and their answers printed, and nothing is sent for it.
TEST_F(PinE2e, ValueWithoutACidStopsBeforeItsRequest) {
  answerPinned();
  const std::string records = batchOutput(3);
  // The same text is expected for each set of flags. With --wait there is no count by state
  // either, because the run stops before its wait begins.
  const std::string err =
      "oxel: pin: reading dev.oxel.file reference 4: not a file reference: it has no \"cid\"\n"
      "hint: entry 4 failed; 3 statuses printed before it; the entries after it were not started\n";
  struct Case {
    const char* name;
    std::string fourth;
  };
  const Case cases[] = {
      {.name = "other members only", .fourth = R"({"foo":1})"},
      {.name = "empty cid", .fourth = R"({"cid":{"$link":""},"size":4})"},
      {.name = "null", .fourth = "null"},
  };
  // A run that would wait stops the same way, before any wait.
  const std::vector<std::vector<std::string>> flagSets = {
      {"--jobs", "1"}, {"--jobs", "3"}, {"--jobs", "1", "--wait"}, {"--jobs", "3", "--wait"}};
  for (const Case& c : cases) {
    for (const std::vector<std::string>& flags : flagSets) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, fmt::join(flags, " ")));
      clearRequests();
      std::vector<std::string> args{"pin"};
      args.insert(args.end(), flags.begin(), flags.end());
      // Five good records follow the bad one. A run that skipped it and went on would show up
      // through extra bodies and extra answers.
      args.push_back(writeFile("refs.jsonl", records + c.fourth + "\n" + batchOutput(5)));
      ProcessResult r = runStoppingPartway(sandbox(), args);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.out, std::string(kPinnedAnswer) + kPinnedAnswer + kPinnedAnswer);
      EXPECT_EQ(r.err, err);
      // Side by side the three may go out in any order.
      std::vector<std::string> bodies = pinBodies();
      // Sorting by text is enough here, as the three numbers have one digit each.
      std::sort(bodies.begin(), bodies.end());
      EXPECT_EQ(bodies, (std::vector<std::string>{pinSent(1), pinSent(2), pinSent(3)}));
      EXPECT_EQ(sandbox().pds().calls(kLogin), 1u);
    }
  }
}

// When the first value is already unusable, not even the login takes place. In
// ValueWithoutACidStopsBeforeItsRequest three good records come first, so there one login is made.
TEST_F(PinE2e, BadInputFailsBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::string input;
    std::string err;  // the whole line, or its beginning when it ends in ": "
  };
  const Case cases[] = {
      {.name = "empty", .input = "", .err = std::string(kReadError) + "EOF\n"},
      {.name = "white space only", .input = " \n\t\n", .err = std::string(kReadError) + "EOF\n"},
      {.name = "cut off inside the record", .input = R"({"cid":{"$link":)", .err = kReadError},
      {.name = "not an object", .input = R"(["bafk"])", .err = kReadError},
      {.name = "a member of the wrong type", .input = R"({"size":"five"})", .err = kReadError},
      {.name = "not JSON", .input = "bafkreiaaa\n", .err = kReadError},
      {.name = "no cid",
       .input = R"({"size":5})",
       .err = std::string(kReadError) + "not a file reference: it has no \"cid\"\n"},
      {.name = "null", .input = "null", .err = std::string(kReadError) + "not a file reference: it has no \"cid\"\n"},
  };
  for (const Case& c : cases) {
    for (bool fromStdin : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fromStdin ? " on standard input" : " in a file"));
      ProcessOptions options;
      if (fromStdin) options.stdinData = c.input;
      ProcessResult r = run({"pin", fromStdin ? "-" : writeFile("bad.json", c.input)}, options);
      EXPECT_EQ(r.exitCode, 1);
      if (c.err.ends_with(": ")) {
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        // The parser's wording is left open, but the message must be a single line: the first
        // newline found has to be the last character, so no hint may follow either.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
      } else {
        EXPECT_EQ(r.err, c.err);
      }
      // Nothing needs clearing between the runs: none of them may send a request, so one left by
      // an earlier run has already failed there.
      expectNoRequests();
    }
  }
}

TEST_F(PinE2e, MissingFileFailsWithTheOpenError) {
  // Writes "x" and then names a neighbour that was never created, so the directory exists and just
  // the file is missing.
  const std::string path = writeFile("x", "") + ".missing";
  ProcessResult r = run({"pin", path});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "oxel: open " + path + ": no such file or directory\n");
  expectNoRequests();
}

// The status is decoded and printed anew with a fixed member order, two spaces of indentation and
// <, > and & escaped. Unknown members vanish at both levels: extra at the top and rate inside
// progress. Optional members with a zero or empty value are left out, whereas state is printed
// even when the answer is {}.
TEST_F(PinE2e, PrintsOnlyTheKnownStatusMembersInOrder) {
  struct Case {
    const char* name;
    std::string answer;
    std::string printed;
  };
  const Case cases[] = {
      {.name = "every member, given out of order, with one unknown",
       .answer =
           R"({"progress":{"size":20,"bytesFetched":10,"rate":3},"extra":"dropped","lastError":"fetch <timeout> & retry",)"
           R"("nextAttemptIn":30,"attempts":2,"ipfsRoot":{"$link":"bafyroot"},"state":"queued"})",
       .printed = "{\n"
                  "  \"state\": \"queued\",\n"
                  "  \"ipfsRoot\": {\n"
                  "    \"$link\": \"bafyroot\"\n"
                  "  },\n"
                  "  \"attempts\": 2,\n"
                  "  \"nextAttemptIn\": 30,\n"
                  "  \"lastError\": \"fetch \\u003ctimeout\\u003e \\u0026 retry\",\n"
                  "  \"progress\": {\n"
                  "    \"bytesFetched\": 10,\n"
                  "    \"size\": 20\n"
                  "  }\n"
                  "}\n"},
      {.name = "zero optionals left out",
       .answer = R"({"state":"pinned","attempts":0,"nextAttemptIn":0,"lastError":""})",
       .printed = "{\n  \"state\": \"pinned\"\n}\n"},
      {.name = "state written even when missing", .answer = "{}", .printed = "{\n  \"state\": \"\"\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Given as raw text, because an nlohmann::json object would sort its members and the first
    // case depends on their order. The answer serves one request, so each case sets up its own.
    sandbox().instance().answerOnce(kPin, CannedAnswer::text(200, "application/json", c.answer));
    ProcessResult r = run({"pin", writeFile("ref.json", R"({"cid":{"$link":"bafk"}})")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.printed);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(PinE2e, InstanceFailuresAsTheUserReadsThem) {
  struct Case {
    const char* name;
    CannedAnswer answer;
    std::string err;
  };
  // An error answer that names itself is printed without the "pin: " prefix, the other failures
  // with it. The last case has an empty body, which is no JSON value; a body of {} would pass as a
  // status without a state.
  const Case cases[] = {
      {.name = "named error shows only its name and message",
       .answer = CannedAnswer::xrpcError(400, "InvalidCid", "cid is not a valid CID"),
       .err = "oxel: InvalidCid: cid is not a valid CID\n"},
      {.name = "HTML error page shows the status behind the prefix",
       .answer = CannedAnswer::text(502, "text/html", "<html><body><h1>502 Bad Gateway</h1></body></html>"),
       .err = "oxel: pin: API request failed (HTTP 502)\n"},
      {.name = "success that does not decode",
       .answer = CannedAnswer::text(200, "application/json", ""),
       .err = "oxel: pin: failed decoding JSON response body: EOF\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox().instance().answerOnce(kPin, c.answer);
    ProcessResult r = run({"pin", writeFile("ref.json", R"({"cid":{"$link":"bafk"}})")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// The sandbox's pin record for content it does not hold, as printed.
constexpr std::string_view kNotHeldAnswer =
    "{\n"
    "  \"state\": \"queued\",\n"
    "  \"attempts\": 1,\n"
    "  \"nextAttemptIn\": 60,\n"
    "  \"lastError\": \"no provider has served this CID yet\"\n"
    "}\n";

// Against the sandbox's own pin method, which accepts only a token minted for
// it: content the instance does not hold yet stays queued.
TEST_F(PinE2e, PinsWithATokenForThePinMethod) {
  // No answer is set up, so the sandbox's own method handles the request. Without --wait, a queued
  // status is a success and the exit code is 0.
  ProcessResult r = run({"pin", writeFile("ref.json", R"({"cid":{"$link":"bafkreinotheld"}})")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kNotHeldAnswer);
  EXPECT_EQ(sandbox().pds().calls(kLogin), 1u);
  EXPECT_EQ(sandbox().pds().calls(kMint), 1u);
}

TEST_F(PinE2e, LoginRefusalIsShownWithoutThePassword) {
  ProcessResult r = run({"pin", writeFile("ref.json", R"({"cid":{"$link":"bafk"}})")},
                        withEnv({{"OXEL_APP_PASSWORD", "wrong-app-password"}}));
  EXPECT_EQ(r.exitCode, 1);
  // The error line, then the hint that an app password is wanted.
  EXPECT_TRUE(r.err.starts_with("oxel: AuthenticationRequired: Invalid identifier or password\nhint: the PDS at "))
      << r.err;
  EXPECT_EQ(r.err.find("wrong-app-password"), std::string::npos);
  // The login comes before the first pin, so its refusal leaves the instance without any request.
  EXPECT_EQ(sandbox().instance().requests().size(), 0u);
}

// Unlike delete's line, the status is the command's whole result: losing it is a failure.
TEST_F(PinE2e, StatusThatCannotBeWrittenIsAnError) {
  answerPinned();
  // /dev/full can be opened but fails writes with "no space left on device". The pin itself
  // succeeds, so the exit code of 1 comes from printing the status alone.
  ProcessResult r = runWithStdout("/dev/full", {"pin", writeFile("ref.json", R"({"cid":{"$link":"bafk"}})")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "oxel: write: no space left on device\n");
}

// The instance's statuses for --wait, each as a scripted pin answers it.
const nlohmann::json kQueuedForASecond = {{"state", "queued"}, {"attempts", 1}, {"nextAttemptIn", 1}};
// Of the three statuses only the queued one has a nextAttemptIn, the seconds until the client asks
// again. Pinned and failed both settle a record: a wait asks no more about it.
const nlohmann::json kScriptedPinned = {{"state", "pinned"}, {"attempts", 2}};
const nlohmann::json kScriptedFailed = {{"state", "failed"}, {"attempts", 3}, {"lastError", "no provider had it"}};

// Real time passes here, a second per "queued": the instance's pace is
// what is under test.
TEST_F(PinE2e, WaitAsksAgainOverOneLoginWithATokenPerCallUntilPinned) {
  // Three answers for one record, handed out in turn: queued, queued, pinned. The client thus asks
  // three times, about a second apart, and the run takes about two seconds.
  sandbox().scriptPins("bafk1", {kQueuedForASecond, kQueuedForASecond, kScriptedPinned});
  ProcessResult r = run({"pin", "--wait", writeFile("refs.jsonl", batchOutput(1))});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Only the last status, as a pin without a wait prints one.
  EXPECT_EQ(r.out, "{\n  \"state\": \"pinned\",\n  \"attempts\": 2\n}\n");
  // With --wait the count by state goes to standard error even when everything was pinned, so
  // standard output holds nothing but statuses.
  EXPECT_EQ(r.err, "oxel: pin: 1 record: 1 pinned\n");
  // Asking again sends the whole record again, not just its cid.
  EXPECT_EQ(pinBodies(), (std::vector<std::string>{pinSent(1), pinSent(1), pinSent(1)}));
  EXPECT_EQ(sandbox().pds().calls(kLogin), 1u);
  EXPECT_EQ(sandbox().pds().calls(kMint), 3u);
  std::set<std::string> tokens;
  // Collected in a set, so that a token used twice would leave fewer than three entries; the
  // number of mints alone would not show which tokens were sent.
  for (const auto& pin : sandbox().instance().requests(kPin)) tokens.insert(pin.header("Authorization"));
  EXPECT_EQ(tokens.size(), 3u);
}

// Records that settle differently: the statuses come out in input order once
// the wait is over, the count by state on standard error, and the error
// names each record not pinned.
TEST_F(PinE2e, WaitEndsWithTheLastStatusOfEveryRecordAndFailsForTheUnpinned) {
  const std::string statuses =
      "{\n  \"state\": \"pinned\",\n  \"attempts\": 2\n}\n"
      "{\n  \"state\": \"pinned\",\n  \"attempts\": 2\n}\n"
      "{\n  \"state\": \"failed\",\n  \"attempts\": 3,\n  \"lastError\": \"no provider had it\"\n}\n";
  const std::string err =
      "oxel: pin: 3 records: 2 pinned, 1 failed\n"
      "oxel: pin: not pinned: entry 3 (bafk3): failed\n"
      "hint: the instance gave up on these; each status's lastError says why\n";
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool json = false;
    std::string out;  // with --json, up to the summary line
  };
  // Order and content must not depend on how many requests run side by side. With --json each
  // status is one line under its cid, and a summary line follows the last.
  const Case cases[] = {
      {.name = "one at a time", .flags = {"--wait=1m"}, .out = statuses},
      {.name = "side by side", .flags = {"--jobs", "3", "--wait=1m"}, .out = statuses},
      {.name = "as JSON lines",
       .flags = {"--wait=1m", "--json"},
       .json = true,
       .out = R"({"cid":"bafk1","status":{"state":"pinned","attempts":2}})"
              "\n"
              R"({"cid":"bafk2","status":{"state":"pinned","attempts":2}})"
              "\n"
              R"({"cid":"bafk3","status":{"state":"failed","attempts":3,"lastError":"no provider had it"}})"
              "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearRequests();
    // Scripted anew for each case, since the run before used up the answers. Together they are
    // four, two for bafk1 and one each for the others, which is the number of pin calls expected
    // below.
    sandbox().scriptPins("bafk1", {kQueuedForASecond, kScriptedPinned});
    sandbox().scriptPins("bafk2", {kScriptedPinned});
    sandbox().scriptPins("bafk3", {kScriptedFailed});
    std::vector<std::string> args{"pin"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(writeFile("refs.jsonl", batchOutput(3)));
    ProcessResult r = runStoppingPartway(sandbox(), args);
    EXPECT_EQ(r.exitCode, 1);
    if (c.json) {
      // An assertion that ends the test, because the substr below would throw on an output shorter
      // than c.out.
      ASSERT_TRUE(r.out.starts_with(c.out)) << r.out;
      // The summary says three done and none failed although bafk3 ended as "failed": it does not
      // count the state the instance reports. What comes after these members is left open.
      EXPECT_TRUE(r.out.substr(c.out.size()).starts_with(R"({"summary":{"done":3,"skipped":0,"failed":0,)")) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err, err);
    // The first round asks about all three, the second about the one still queued.
    EXPECT_EQ(sandbox().instance().calls(kPin), 4u);
    EXPECT_EQ(sandbox().pds().calls(kLogin), 1u);
  }
}

// The sandbox's own answer for content it does not hold: queued, again in
// 60 seconds, later than the limit allows.
TEST_F(PinE2e, WaitEndsAtItsLimitWithTheInstanceStillAtWork) {
  ProcessResult r = runStoppingPartway(
      sandbox(), {"pin", "--wait=5s", writeFile("ref.json", R"({"cid":{"$link":"bafkreinotheld"}})")});
  // The same queued answer that ends a plain pin with exit code 0 is a failure here, because
  // --wait asks for the record to be pinned.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, kNotHeldAnswer);
  EXPECT_EQ(r.err,
            "oxel: pin: 1 record: 1 queued\n"
            "oxel: pin: not pinned: entry 1 (bafkreinotheld): queued\n"
            "hint: the instance had not finished within the wait's limit of 5s; a longer --wait=DURATION asks again "
            "for longer\n");
  // Its next ask would have come after the limit, so none was made.
  EXPECT_EQ(sandbox().instance().calls(kPin), 1u);
}

// An ask after the first that fails ends the wait: every record's last
// status is printed, and the error names the record it was about.
TEST_F(PinE2e, WaitEndsAtAFailedAskWithTheLastStatuses) {
  // The three answers are used in this order: the first round takes one for each record, and the
  // third meets the second ask about entry 1, a second later. This relies on the requests going
  // out one at a time; with --jobs the first two could change places.
  sandbox().instance().answerOnce(kPin, CannedAnswer::json(200, kQueuedForASecond));
  sandbox().instance().answerOnce(kPin, CannedAnswer::json(200, kScriptedPinned));
  sandbox().instance().answerOnce(kPin, CannedAnswer::xrpcError(400, "InvalidRequest", "no more"));
  ProcessResult r = runStoppingPartway(sandbox(), {"pin", "--wait", writeFile("refs.jsonl", batchOutput(2))});
  EXPECT_EQ(r.exitCode, 1);
  // Entry 1 keeps the queued status from the first round: the failed ask does not replace it or
  // suppress the output.
  EXPECT_EQ(r.out,
            "{\n  \"state\": \"queued\",\n  \"attempts\": 1,\n  \"nextAttemptIn\": 1\n}\n"
            "{\n  \"state\": \"pinned\",\n  \"attempts\": 2\n}\n");
  // The count by state comes first, then the error of the failed ask, then the hint that ties it
  // to a record. That error does not say which record it was about.
  EXPECT_EQ(r.err,
            "oxel: pin: 2 records: 1 pinned, 1 queued\n"
            "oxel: InvalidRequest: no more\n"
            "hint: entry 1 (bafk1) could not be asked again; the statuses printed are the last the instance gave\n");
}

TEST_F(PinE2e, WaitLimitAfterABlankIsNamedAsAMistake) {
  // A bare --wait is complete without a value, so "10m" is taken as the first input. Opening it
  // fails before ref.json has its turn and before the login, and the hint is added to the ordinary
  // open error.
  ProcessResult r = run({"pin", "--wait", "10m", writeFile("ref.json", R"({"cid":{"$link":"bafk"}})")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "oxel: open 10m: no such file or directory\n"
            "hint: a limit for --wait goes after \"=\", as in --wait=10m\n");
  expectNoRequests();
}

TEST_F(PinE2e, InterruptEndsTheWaitAtOnce) {
  const std::string ref = writeFile("ref.json", R"({"cid":{"$link":"bafkreinotheld"}})");
  // The condition holds once the first ask has reached the instance, so the interrupt cannot fall
  // into the login. The limit of 90 seconds lies beyond the 60 until the next ask; with a shorter
  // one, as with 5s above, no further ask would be due and there might be no wait left to
  // interrupt.
  ProcessResult r =
      runInterrupted({"pin", "--wait=90s", ref}, [&] { return sandbox().instance().calls(kPin) == 1; }, {}, {}, true);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
  // The sandbox would be asked again after 60 seconds.
  EXPECT_EQ(sandbox().instance().calls(kPin), 1u);
}

}  // namespace
}  // namespace oxel
