#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "find_program.h"
#include "process.h"

namespace oxel {
namespace {

using testing::findProgram;
using testing::ProcessResult;
using testing::runOxel;
using testing::runProcess;

const std::string kManPage = std::string(OXEL_SOURCE_DIR) + "/doc/oxel.1";

// Runs of white space as one space, so that text compares across line
// breaks and the different indentation of usage and man page.
std::string squeezeSpace(const std::string& text) {
  std::string out;
  for (char c : text) {
    bool space = c == ' ' || c == '\t' || c == '\n';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

ProcessResult renderManPage() {
  testing::ProcessOptions options;
  options.env["MANWIDTH"] = "300";
  return runProcess({*findProgram("man"), "--warnings", "-E", "UTF-8", "-l", kManPage}, options);
}

TEST(ManPage, RendersWithoutWarnings) {
  ProcessResult groff = runProcess({*findProgram("groff"), "-z", "-wall", "-mandoc", kManPage});
  EXPECT_EQ(groff.exitCode, 0);
  EXPECT_EQ(groff.err, "");
  ProcessResult man = renderManPage();
  EXPECT_EQ(man.exitCode, 0);
  EXPECT_EQ(man.err, "");
  EXPECT_NE(man.out.find("OXEL(1)"), std::string::npos);
}

// The lines of one block of the usage text: from its heading to the next
// empty line.
std::vector<std::string> usageBlock(const std::string& usage, const std::string& heading) {
  std::vector<std::string> lines;
  std::istringstream in(usage.substr(usage.find("\n" + heading + "\n") + heading.size() + 2));
  for (std::string line; std::getline(in, line) && !line.empty();) lines.push_back(line);
  return lines;
}

TEST(ManPage, CarriesTheUsageSynopsisAndExamples) {
  const std::string usage = runOxel({"--help"}).out;
  const std::string man = squeezeSpace(renderManPage().out);
  for (const std::string heading : {"Usage:", "Examples:"}) {
    std::vector<std::string> lines = usageBlock(usage, heading);
    ASSERT_FALSE(lines.empty()) << heading;
    for (const std::string& line : lines) EXPECT_NE(man.find(squeezeSpace(line)), std::string::npos) << line;
  }
}

// Every flag and variable the usage names, and those it leaves out: the
// password file (so as not to change the usage text) and the settings of
// identity resolution and colour.
TEST(ManPage, NamesEveryFlagAndVariable) {
  const std::string usage = runOxel({"--help"}).out;
  std::set<std::string> names = {"OXEL_APP_PASSWORD_FILE", "OXEL_PLC_URL", "OXEL_DNS_SKIP_SUFFIXES", "NO_COLOR"};
  const std::regex name(R"(--[a-z][a-z-]*|OXEL_[A-Z_]+)");
  for (auto it = std::sregex_iterator(usage.begin(), usage.end(), name); it != std::sregex_iterator(); ++it) {
    names.insert(it->str());
  }
  ASSERT_GE(names.size(), 10u);
  const std::string man = renderManPage().out;
  for (const std::string& wanted : names) EXPECT_NE(man.find(wanted), std::string::npos) << wanted;
}

TEST(ManPage, DescribesEveryFlagOfEveryCommand) {
  const std::string man = renderManPage().out;
  for (const std::string command : {"upload", "pin", "delete", "cid"}) {
    ProcessResult help = runOxel({command, "-h"});
    ASSERT_EQ(help.exitCode, 0) << help.err;
    std::istringstream in(help.err);
    // The flag listing ends at the first empty line; the command's guide follows.
    for (std::string line; std::getline(in, line) && !line.empty();) {
      if (!line.starts_with("  -")) continue;
      std::string flag = "-" + line.substr(2, line.find(' ', 2) - 2);
      EXPECT_NE(man.find(flag + " "), std::string::npos) << command << " " << flag;
    }
  }
}

}  // namespace
}  // namespace oxel
