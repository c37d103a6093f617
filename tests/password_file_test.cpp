/*
 * Checks how the app password is read from a file and how that file ranks against the variable
 * holding the password itself. The ReadPasswordFile tests call readPasswordFile on paths they
 * prepare, while the ConfigFinishPassword tests go through Config::finish with an Environment of
 * just the two password variables, so that the choice between them is tested too. Expected errors
 * are compared as whole texts. The calls share one Reporter, whose output is thrown away.
 */
#include "cli/password_file.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "cli/report.h"

#include "cli/config.h"
#include "process.h"

namespace oxel {
namespace {

using testing::TempDir;

// Where the warnings about a file others may read go; the end-to-end tests
// check them.
Reporter& warnings() {
  // Declared before the reporter built from it: function statics are destroyed in reverse order,
  // so the clock is still there when the reporter goes.
  static const SystemClock clock;
  static StreamReporter reporter(std::fopen("/dev/null", "w"), clock);
  return reporter;
}

TEST(ReadPasswordFile, TakesTheFirstLineWithoutItsEnding) {
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {.content = "abcd-efgh-ijkl-mnop\n", .want = "abcd-efgh-ijkl-mnop"},
      {.content = "abcd-efgh-ijkl-mnop", .want = "abcd-efgh-ijkl-mnop"},
      {.content = "pw\r\nsecond line\n", .want = "pw"},
      {.content = " spaces stay \n", .want = " spaces stay "},
      // A line that fills the read limit exactly, newline included, still fits.
      {.content = std::string(4095, 'p') + "\n", .want = std::string(4095, 'p')},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // Cut to 40 characters because the last case is 4096 bytes long; PrintToString shows the line
    // endings as escapes.
    SCOPED_TRACE(::testing::PrintToString(c.content.substr(0, 40)));
    Result<std::string> password = readPasswordFile(Context(), dir.write("secret", c.content), warnings());
    ASSERT_TRUE(password) << password.error().text();
    EXPECT_EQ(*password, c.want);
  }
}

TEST(ReadPasswordFile, ErrorsNameVariableAndPathButNoContent) {
  TempDir dir;
  // The second line has text, so a reader that skipped the empty first line would return it
  // instead of failing.
  const std::string empty = dir.write("empty-first", "\nhunter2-second-line\n");
  const std::string long_line = dir.write("long", std::string(5000, 'h'));
  struct Case {
    std::string path;
    std::string want;
  };
  // A directory can be opened for reading and fails at the read itself, hence "read:" there and
  // "open:" for the missing file.
  const Case cases[] = {
      {.path = dir.file("missing"),
       .want = "OXEL_APP_PASSWORD_FILE \"" + dir.file("missing") + "\": open: no such file or directory"},
      {.path = dir.path(), .want = "OXEL_APP_PASSWORD_FILE \"" + dir.path() + "\": read: is a directory"},
      {.path = empty, .want = "OXEL_APP_PASSWORD_FILE \"" + empty + "\": the first line is empty"},
      {.path = long_line,
       .want = "OXEL_APP_PASSWORD_FILE \"" + long_line + "\": the first line is longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    Result<std::string> password = readPasswordFile(Context(), c.path, warnings());
    ASSERT_FALSE(password) << c.path;
    EXPECT_EQ(password.error().text(), c.want);
  }
}

// The quote and the newline in the path must come out as the escapes \" and \n, which keeps the
// message on one line and the path's end recognizable.
TEST(ReadPasswordFile, QuotesAPathThatWouldNotShowAsItself) {
  Result<std::string> password = readPasswordFile(Context(), "/nonexistent/a\"b\n", warnings());
  ASSERT_FALSE(password);
  EXPECT_EQ(password.error().text(),
            "OXEL_APP_PASSWORD_FILE \"/nonexistent/a\\\"b\\n\": open: no such file or directory");
}

// Only the two password variables, each set or not.
Environment passwordEnvironment(std::optional<std::string> password, std::optional<std::string> file) {
  // An optional without a value leaves its name out of the map, while an empty string is stored,
  // so callers can test unset and empty separately.
  Environment::Variables variables;
  if (password) variables["OXEL_APP_PASSWORD"] = *password;
  if (file) variables["OXEL_APP_PASSWORD_FILE"] = *file;
  return Environment(variables);
}

// Returns the password that finish settled on, or its error. Server, user and aud are filled in
// beforehand, so that the password is what can go wrong.
Result<std::string> finishedPassword(const Environment& environment) {
  Config config;
  config.server = "https://s.example";
  config.user = "alice.example";
  config.aud = "did:web:s.example";
  if (Status finished = config.finish(Context(), environment, warnings()); !finished) return fail(finished.error());
  return config.password;
}

TEST(ConfigFinishPassword, VariableFirstThenFile) {
  TempDir dir;
  const std::string file = dir.write("secret", "from-file\n");
  struct Case {
    std::optional<std::string> password;
    std::optional<std::string> file;
    std::string want;
  };
  const Case cases[] = {
      {.password = "from-env", .file = file, .want = "from-env"},
      {.password = std::nullopt, .file = file, .want = "from-file"},
      // Empty counts as unset for both.
      {.password = "", .file = file, .want = "from-file"},
      {.password = "from-env", .file = "", .want = "from-env"},
      // The variable wins, so a broken file does not matter then.
      {.password = "from-env", .file = dir.file("missing"), .want = "from-env"},
  };
  for (const Case& c : cases) {
    Result<std::string> password = finishedPassword(passwordEnvironment(c.password, c.file));
    ASSERT_TRUE(password) << password.error().text();
    EXPECT_EQ(*password, c.want);
  }
}

TEST(ConfigFinishPassword, MissingBothKeepsTheOriginalMessage) {
  // An empty file variable must not be taken for a path: it gives the same message as no variable
  // at all.
  for (const std::optional<std::string>& file : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Result<std::string> password = finishedPassword(passwordEnvironment(std::nullopt, file));
    ASSERT_FALSE(password);
    EXPECT_EQ(password.error().text(), "OXEL_APP_PASSWORD is required (an atproto app password; never a CLI flag)");
  }
}

TEST(ConfigFinishPassword, UnreadableFileIsAnError) {
  TempDir dir;
  // Without the password variable the same missing file is fatal, and finish hands on the text
  // readPasswordFile gives for it.
  Result<std::string> password = finishedPassword(passwordEnvironment(std::nullopt, dir.file("missing")));
  ASSERT_FALSE(password);
  EXPECT_EQ(password.error().text(),
            "OXEL_APP_PASSWORD_FILE \"" + dir.file("missing") + "\": open: no such file or directory");
}

}  // namespace
}  // namespace oxel
