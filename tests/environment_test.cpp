#include "base/environment.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace oxel {
namespace {

TEST(Environment, EmptyCountsAsUnset) {
  const Environment environment({{"SET", "value"}, {"EMPTY", ""}, {"lower", "l"}});
  struct Case {
    std::string name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {.name = "SET", .value = "value"},
      {.name = "EMPTY", .value = std::nullopt},
      {.name = "UNSET", .value = std::nullopt},
      {.name = "LOWER", .value = std::nullopt},  // names are matched exactly
  };
  for (const Case& c : cases) EXPECT_EQ(environment.get(c.name), c.value) << c.name;
  EXPECT_EQ(environment.valueOr("EMPTY", "fallback"), "fallback");
  // Takes the first name in the order given that has a non-empty value: UNSET and EMPTY are
  // skipped, lower gives "l", and SET is not reached in the result.
  EXPECT_EQ(environment.first({"UNSET", "EMPTY", "lower", "SET"}), "l");
  EXPECT_EQ(environment.first({"UNSET", "EMPTY"}), std::nullopt);
}

TEST(Environment, TheProcessEnvironmentFollowsTheSameRule) {
  setenv("OXEL_TEST_EMPTY_VARIABLE", "", 1);
  EXPECT_EQ(Environment::process().get("OXEL_TEST_EMPTY_VARIABLE"), std::nullopt);
  setenv("OXEL_TEST_EMPTY_VARIABLE", "x", 1);
  // process() is called again after each setenv, and the new value must show.
  EXPECT_EQ(Environment::process().get("OXEL_TEST_EMPTY_VARIABLE"), "x");
  // The variable belongs to the whole test process, so it is removed for the tests that run after
  // this one.
  unsetenv("OXEL_TEST_EMPTY_VARIABLE");
}

// A file that cannot be opened yields an empty string, not an error.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every variable the program reads, found as a string in its sources.
std::set<std::string> variablesInSources() {
  // The quotes are part of the match, so a name merely mentioned in a source comment does not
  // count; group 1 then drops them. The re delimiter is needed because the pattern itself contains
  // a parenthesis followed by a quote.
  const std::regex variable(R"re("(OXEL_[A-Z_]+|NO_COLOR)")re");
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(OXEL_SOURCE_DIR "/src")) {
    const std::string text = fileText(entry.path().string());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), variable); it != std::sregex_iterator(); ++it) {
      names.insert((*it)[1].str());
    }
  }
  return names;
}

// The README's table of settings names every variable the program reads,
// and no variable it does not.
TEST(Environment, TheReadmeTableListsEveryVariableRead) {
  std::set<std::string> read = variablesInSources();
  // The instance's own settings, which init prints and reads back from a
  // settings file (--key-file), never from oxel's environment.
  for (const char* instanceSetting : {"OXEL_IDENTITY_KEY", "OXEL_OWNER_DID"}) read.erase(instanceSetting);
  ASSERT_GE(read.size(), 10u);
  const std::string readme = fileText(OXEL_SOURCE_DIR "/README.md");
  const std::regex row(R"(\n\|[^\n]*?\| `(OXEL_[A-Z_]+|NO_COLOR)` \|)");
  std::set<std::string> documented;
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), row); it != std::sregex_iterator(); ++it) {
    documented.insert((*it)[1].str());
  }
  EXPECT_EQ(documented, read);
}

}  // namespace
}  // namespace oxel
