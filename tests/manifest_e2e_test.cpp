// A manifest read by every command that reads one: the real upload, its dry
// run and the local hash must say the same of the same entry, so that the
// check before publishing warns of everything publishing would.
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

class ManifestE2e : public E2eTest {};

TEST_F(ManifestE2e, EveryCommandSaysTheSameOfTheSameEntry) {
  const std::string a = writeFile("a.txt", "first file\n");
  struct Case {
    const char* name;
    std::string manifest;
    std::string said;  // after "oxel: COMMAND: " ("oxel: warning: COMMAND: " for a warning)
    bool warning;
  };
  const Case cases[] = {
      {.name = "a key that is no entry's",
       .manifest = fmt::format("{{\"file\": \"{}\", \"tag\": [\"v1\"]}}\n", a),
       .said = "batch entry 1 (line 1): unknown key \"tag\"; did you mean \"tags\"?",
       .warning = true},
      {.name = "no file",
       .manifest = "\n{\"tags\": []}\n",
       .said = "batch entry 1 (line 2) names no file",
       .warning = false},
      {.name = "a file that is no text",
       .manifest = "{\"file\": 7}\n",
       .said = "reading batch entry 1 (line 1): member \"file\": expected a string, got a number",
       .warning = false},
      {.name = "no JSON",
       .manifest = "{\"file\": nope}\n",
       .said = "reading batch entry 1 (line 1): invalid JSON at offset 10: syntax error while parsing value - invalid "
               "literal",
       .warning = false},
  };
  struct Command {
    std::vector<std::string> args;
    std::string name;
  };
  for (const Case& c : cases) {
    const std::string manifest = writeFile("m.jsonl", c.manifest);
    const Command commands[] = {
        {.args = {"upload", "--batch", manifest}, .name = "upload"},
        {.args = {"upload", "--dry-run", "--batch", manifest}, .name = "upload"},
        {.args = {"cid", "--batch", manifest}, .name = "cid"},
    };
    for (const Command& command : commands) {
      SCOPED_TRACE(fmt::format("{}: {}", c.name, fmt::join(command.args, " ")));
      ProcessResult r = c.warning ? run(command.args) : testing::runStoppingPartway(sandbox(), command.args);
      EXPECT_EQ(r.exitCode, c.warning ? 0 : 1) << r.err;
      const std::string line = fmt::format("oxel: {}{}: {}\n", c.warning ? "warning: " : "", command.name, c.said);
      EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    }
  }
  // Only the real runs published, and only the entry that could be.
  EXPECT_EQ(sandbox().instance().requests(kUpload).size(), 1u);
}

// With --strict, what would be a warning stops the batch at that entry, in
// the real run and in its dry run alike.
TEST_F(ManifestE2e, StrictTakesAnUnknownKeyForAnError) {
  const std::string a = writeFile("a.txt", "first file\n");
  const std::string manifest = writeFile("m.jsonl", fmt::format("{{\"file\": \"{}\", \"tag\": [\"v1\"]}}\n", a));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"upload", "--strict", "--batch", manifest},
        std::vector<std::string>{"upload", "--strict", "--dry-run", "--batch", manifest}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    ProcessResult r = run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(
        r.err.starts_with("oxel: upload: batch entry 1 (line 1): unknown key \"tag\"; did you mean \"tags\"?\n"))
        << r.err;
  }
  EXPECT_TRUE(sandbox().instance().requests(kUpload).empty());
}

}  // namespace
}  // namespace oxel
