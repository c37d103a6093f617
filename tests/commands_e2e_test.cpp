// What pin and delete share: help, flag errors, the order of the settings
// and argument checks, and interruption.
#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "golden_texts.h"

namespace oxel {
namespace {

using testing::commonFlagsHelp;
using testing::E2eTest;
using testing::Fault;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::withEnv;

// A clean environment: none of the settings of the sandbox.
ProcessOptions noSettings() {
  // These entries replace what the sandbox would otherwise supply. The missing-server cases in
  // SettingsAreCheckedBeforeTheArguments depend on OXEL_SERVER and OXEL_DOMAIN both being absent.
  return withEnv({{"OXEL_SERVER", std::nullopt},
                  {"OXEL_USER", std::nullopt},
                  {"OXEL_AUD", std::nullopt},
                  {"OXEL_DOMAIN", std::nullopt},
                  {"OXEL_APP_PASSWORD", std::nullopt},
                  {"OXEL_PLC_URL", std::nullopt}});
}

// The command's own flags, in its help.
std::string ownFlagsHelp(const std::string& command) {
  // The tests compare these texts byte for byte, including the newline, four spaces and tab
  // between a flag and its description. A command other than delete gets pin's text, so callers
  // pass just these two names.
  if (command == "delete") {
    return "  -json\n    \tprint only JSON lines on standard output: one per CID, {\"cid\", \"contentDeleted\"} or "
           "{\"cid\", \"error\"}, and a {\"summary\"} line last\n";
  }
  return "  -jobs value\n    \tpin up to this many records at once (1 to 64); answers still come out in input order "
         "(env OXEL_JOBS) (default \"1\")\n"
         "  -json\n    \tprint only JSON lines on standard output: one per record, {\"cid\", \"status\"} or {\"cid\", "
         "\"error\"}, and a {\"summary\"} line last\n";
}

// The command's own flags that sort after the common ones.
std::string ownFlagsAfterUserHelp(const std::string& command) {
  // Kept apart from ownFlagsHelp() because the listing is sorted by name: -jobs and -json come
  // among the common flags, while -wait follows -user.
  if (command == "delete") return "";
  return "  -wait\n    \task again, paced by the instance's nextAttemptIn, until every record is pinned or has "
         "failed, for up to 10m or as long as --wait=DURATION says (the limit goes after \"=\" only); then print "
         "each record's last status, count them by state on standard error, and fail if any is not pinned\n";
}

class CommandsE2e : public E2eTest {
 protected:
  // Looks at all three servers of the sandbox, so a stray lookup or login is noticed as well as a
  // call to the instance itself.
  void expectNoRequests() {
    EXPECT_EQ(sandbox().plc().requests().size(), 0u);
    EXPECT_EQ(sandbox().pds().requests().size(), 0u);
    EXPECT_EQ(sandbox().instance().requests().size(), 0u);
  }
};

TEST_F(CommandsE2e, HelpListsTheCommonFlagsAndSucceedsWithoutSettings) {
  for (const char* command : {"pin", "delete"}) {
    for (const char* flag : {"-h", "--help", "-help"}) {
      SCOPED_TRACE(std::string(command) + " " + flag);
      // Without settings and with a surplus argument, a normal run would stop with an error;
      // success here shows that help is answered before either is checked.
      ProcessResult r = run({command, flag, "ignored"}, noSettings());
      // A command's help goes to standard error even though it succeeds, unlike the top-level
      // usage, which goes to standard output.
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(r.out, "");
      // The flags as the parser lists them, then the command's guide.
      EXPECT_TRUE(r.err.starts_with(
          commonFlagsHelp("oxel " + std::string(command), "", ownFlagsHelp(command), ownFlagsAfterUserHelp(command))))
          << r.err;
      EXPECT_NE(r.err.find("\nExamples:\n"), std::string::npos) << r.err;
    }
  }
}

// What a newcomer reads after a command's flags: what it does, its
// arguments, and at least two examples of that command.
TEST_F(CommandsE2e, EveryCommandsHelpExplainsItWithExamples) {
  for (const std::string command : {"upload", "cid", "pin", "delete", "init"}) {
    ProcessResult r = run({command, "-h"}, noSettings());
    EXPECT_EQ(r.exitCode, 0) << command;
    // The first empty line separates the flag listing from the guide. Both headings are searched
    // from there, so text in a flag's description cannot be taken for one.
    const std::size_t guide = r.err.find("\n\n");
    ASSERT_NE(guide, std::string::npos) << command << ": no guide after the flags\n" << r.err;
    const std::size_t arguments = r.err.find("\nArguments:\n", guide);
    const std::size_t examples = r.err.find("\nExamples:\n", guide);
    ASSERT_NE(arguments, std::string::npos) << command << "\n" << r.err;
    ASSERT_NE(examples, std::string::npos) << command << "\n" << r.err;
    // With guide at 100, the two newlines are at 100 and 101 and the text starts at 102. A heading
    // that follows at once is found at 101, and one after a further empty line at 102; both fail,
    // so some text must come first.
    EXPECT_GT(arguments, guide + 2) << command << ": the guide does not start with what the command does";
    // 11 is the length of "\nExamples:\n". Everything after it is read as examples, so a blank
    // line or a closing remark at the end of the help would fail the check below.
    std::istringstream exampleLines(r.err.substr(examples + 11));
    int count = 0;
    for (std::string line; std::getline(exampleLines, line);) {
      EXPECT_NE(line.find("oxel " + command), std::string::npos) << command << ": " << line;
      ++count;
    }
    EXPECT_GE(count, 2) << command;
  }
}

TEST_F(CommandsE2e, HelpShowsTheEnvironmentAsDefault) {
  ProcessOptions options = noSettings();
  // Overwrites the entry that noSettings() left empty, so the user is the one setting given. Its
  // value then appears as the default in the help of the user flag.
  options.env["OXEL_USER"] = "alice.example.com";
  ProcessResult r = run({"delete", "-h"}, options);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.err.starts_with(commonFlagsHelp("oxel delete", " (default \"alice.example.com\")",
                                                ownFlagsHelp("delete"), ownFlagsAfterUserHelp("delete"))))
      << r.err;
}

TEST_F(CommandsE2e, FlagErrorsPrintMessageHelpAndTheErrorLine) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    // Empty unless a case sets it, so cases without a hint also assert that none is printed after
    // the error line.
    std::string hint{};
  };
  // Messages name an undefined flag with one dash and without its value, however it was typed:
  // --nope=3 is reported as -nope. A malformed flag such as ---x is quoted as it stands.
  const Case cases[] = {
      {.args = {"pin", "--nope", "ref.json"}, .message = "flag provided but not defined: -nope"},
      {.args = {"delete", "--nope=3", "bafk"}, .message = "flag provided but not defined: -nope"},
      {.args = {"pin", "--password", "secret", "ref.json"},
       .message = "flag provided but not defined: -password",
       .hint = "hint: the password is never a flag: set OXEL_APP_PASSWORD, or OXEL_APP_PASSWORD_FILE naming a file "
               "that holds "
               "it\n"},
      {.args = {"delete", "--sever", "x", "bafk"},
       .message = "flag provided but not defined: -sever",
       .hint = "hint: did you mean --server?\n"},
      {.args = {"delete", "--user"}, .message = "flag needs an argument: -user"},
      {.args = {"pin", "---x", "ref.json"}, .message = "bad flag syntax: ---x"},
      {.args = {"pin", "--wait=soon", "ref.json"},
       .message = "invalid value \"soon\" for flag -wait: not a duration: want a number and a unit, such as 30s, "
                  "500ms or 1m30s"},
      // Deletes go one at a time.
      {.args = {"delete", "--jobs", "4", "bafk"}, .message = "flag provided but not defined: -jobs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    ProcessResult r = run(c.args, noSettings());
    EXPECT_EQ(r.exitCode, 1);
    // The message comes twice: above the help, and again after it with the "oxel: " prefix, so
    // that the reason is still in view below a long listing. The runs have no settings, so this
    // also shows that flags are parsed before a missing server is reported.
    EXPECT_EQ(r.err,
              c.message + "\n" +
                  commonFlagsHelp("oxel " + c.args[0], "", ownFlagsHelp(c.args[0]), ownFlagsAfterUserHelp(c.args[0])) +
                  "oxel: " + c.message + "\n" + c.hint);
    expectNoRequests();
  }
}

TEST_F(CommandsE2e, SettingsAreCheckedBeforeTheArguments) {
  const std::string serverMissing =
      "oxel: --server (or OXEL_SERVER) is required — or set --domain/OXEL_DOMAIN to the instance's bare domain\n";
  const std::string passwordMissing =
      "oxel: OXEL_APP_PASSWORD is required (an atproto app password; never a CLI flag)\n"
      "hint: set OXEL_APP_PASSWORD, or OXEL_APP_PASSWORD_FILE naming a file that holds it; an app password is made in "
      "the account's settings\n";
  // Keeps the sandbox's other settings, so the server check passes and the password is the first
  // thing found missing.
  ProcessOptions noPassword;
  noPassword.env["OXEL_APP_PASSWORD"] = std::nullopt;
  struct Case {
    std::vector<std::string> args;
    ProcessOptions options;
    std::string err;
  };
  // Several cases hold two faults at once, and the expected text tells which is reported first. A
  // bare pin without settings complains about the server; the same command with settings gets as
  // far as the usage line.
  const Case cases[] = {
      {.args = {"pin"}, .options = noSettings(), .err = serverMissing},
      {.args = {"delete", "a", "b"}, .options = noSettings(), .err = serverMissing},
      {.args = {"pin", "a", "b"}, .options = noPassword, .err = passwordMissing},
      {.args = {"pin"}, .options = {}, .err = "oxel: usage: oxel pin [--jobs N] [--wait[=DURATION]] FILE|-...\n"},
      // Flags end at the first positional argument: one that looks like a
      // flag after it was meant as one, and is refused before the login.
      {.args = {"pin", "ref.json", "--user", "bob.example.com"},
       .options = {},
       .err = "oxel: \"--user\" comes after the first of the inputs: flags go before the inputs\n"},
      {.args = {"delete"}, .options = {}, .err = "oxel: usage: oxel delete CID...\n"},
      {.args = {"delete", "bafk", "--user", "bob.example.com"},
       .options = {},
       .err = "oxel: \"--user\" comes after the first of the CIDs: flags go before the CIDs\n"},
      {.args = {"delete", "a", "b", "-x"},
       .options = {},
       .err = "oxel: \"-x\" comes after the first of the CIDs: flags go before the CIDs\n"},
      {.args = {"upload", "a", "b", "--tag", "v1"},
       .options = {},
       .err = "oxel: \"--tag\" comes after the first of the files: flags go before the files\n"},
      {.args = {"upload", "a", "--jobs=3"},
       .options = {},
       .err = "oxel: \"--jobs=3\" comes after the first of the files: flags go before the files\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ProcessResult r = run(c.args, c.options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
    // Checked after every case, since a bad argument has to be refused before anything is sent,
    // the login included.
    expectNoRequests();
  }
}

// ^C while the instance keeps the command waiting ends the request in flight
// and the run with one error line.
TEST_F(CommandsE2e, InterruptWhileTheInstanceWaits) {
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string prefix;
  };
  // Pin reads its CID from the reference file, so a file with just the cid link is enough to reach
  // the request; delete takes the CID from the command line.
  const Case cases[] = {
      {.args = {"pin", writeFile("ref.json", R"({"cid":{"$link":"bafkreiaaa"}})")},
       .method = "dev.oxel.repo.pinFile",
       .prefix = "pin"},
      {.args = {"delete", "bafkreiaaa"}, .method = "dev.oxel.repo.deleteFile", .prefix = "delete"},
  };
  // The error line quotes the full request URL, so the expected text needs the server address this
  // sandbox was given.
  const std::string server = sandbox().env().at("OXEL_SERVER");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    // The stall is set for one method, so the requests made before it, such as those of the login,
    // are still answered.
    sandbox().instance().faultAlways(c.method, Fault::stall());
    // The condition turns true once the instance has counted the call. Interrupting sooner could
    // hit start-up or login, where the error line would not name this request.
    ProcessResult r = runInterrupted(c.args, [&] { return sandbox().instance().calls(c.method) > 0; });
    // No signal and exit code 1 mean that the command handled the interrupt and ended by itself,
    // which is what gives it the chance to print the error line.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "oxel: " + c.prefix + ": Post \"" + server + "/xrpc/" + c.method + "\": interrupted\n");
  }
}

}  // namespace
}  // namespace oxel
