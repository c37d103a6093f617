/*
 * Runs command lines through a FlagSet and compares what comes back: the positional arguments, the
 * variables bound to the flags, the error, and the text printed to the captured stream. Flags are
 * registered first, bound to variables that must outlive the parsing, and parse() then reads the
 * arguments from left to right. It stops at the first mistake or request for help, and
 * silenceHelp() turns only the latter into success.
 */
#include "cli/flags.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "captured_stream.h"
#include "cli/upload_flags.h"

namespace oxel {
namespace {

using testing::CapturedStream;
using ::testing::ElementsAreArray;

// A command-like flag set: two text flags (one with a default) and a tag list.
struct ExampleFlags {
  // The default member initialisers have run by the time this body does, so stringFlag() sees the
  // server default that the help quotes. The flags write into the members beside them, so the
  // struct is used in place and not copied.
  explicit ExampleFlags(std::FILE* err) : flags(newFlagSet("oxel example", err)) {
    flags.stringFlag("user", user, "who you are");
    flags.stringFlag("server", server, "where to go");
    flags.valueFlag("tag", tags, "attach a tag");
  }
  std::string user;
  std::string server = "https://default.example";
  TagFlags tags;
  // Declared last, so it is destroyed before the members its flags refer to.
  FlagSet flags;
};

// Sorted by name, not in the order of registration. The default of user is empty and is left out;
// that of server appears in quotes.
constexpr const char* kExampleHelp =
    "Usage of oxel example:\n"
    "  -server string\n    \twhere to go (default \"https://default.example\")\n"
    "  -tag value\n    \tattach a tag\n"
    "  -user string\n    \twho you are\n";

TEST(FlagSetParse, SetsFlagsAndReturnsPositionals) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positional;
    std::string user;
    std::string server = "https://default.example";
    std::vector<std::string> tags = {};
  };
  // Only the first "=" splits name from value, so "--user=a=b" gives "a=b". A repeated text flag
  // keeps its last value, while a repeated tag adds to the list. The "--" that ends the flags is
  // dropped, but a later one is kept: "--user a -- -- b" leaves "--" and "b".
  const Case cases[] = {
      {.args = {}, .positional = {}, .user = ""},
      {.args = {"--user", "alice", "f"}, .positional = {"f"}, .user = "alice"},
      {.args = {"-user=alice", "f"}, .positional = {"f"}, .user = "alice"},
      {.args = {"--user=a=b"}, .positional = {}, .user = "a=b"},
      // An empty value is a value: it replaces the default.
      {.args = {"--server=", "f"}, .positional = {"f"}, .user = "", .server = ""},
      {.args = {"--server", ""}, .positional = {}, .user = "", .server = ""},
      // The next argument is the value whatever it looks like.
      {.args = {"--user", "-x", "--server", "--"}, .positional = {}, .user = "-x", .server = "--"},
      {.args = {"--user", "a", "--user", "b"}, .positional = {}, .user = "b"},
      {.args = {"--tag", "a,b", "--tag", "", "-tag=c"},
       .positional = {},
       .user = "",
       .server = "https://default.example",
       .tags = {"a,b", "", "c"}},
      // The first positional argument ends the flags.
      {.args = {"f", "--user", "x"}, .positional = {"f", "--user", "x"}, .user = ""},
      {.args = {"-", "--user", "x"}, .positional = {"-", "--user", "x"}, .user = ""},
      {.args = {"--", "-x"}, .positional = {"-x"}, .user = ""},
      {.args = {"--user", "a", "--", "--", "b"}, .positional = {"--", "b"}, .user = "a"},
  };
  for (const Case& c : cases) {
    CapturedStream err;
    ExampleFlags example(err.get());
    Result<std::vector<std::string>> positional = example.flags.parse(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_TRUE(positional) << positional.error().text();
    EXPECT_THAT(*positional, ElementsAreArray(c.positional));
    EXPECT_EQ(example.user, c.user);
    EXPECT_EQ(example.server, c.server);
    EXPECT_THAT(example.tags.tags(), ElementsAreArray(c.tags));
    EXPECT_EQ(err.text(), "");
  }
}

TEST(FlagSetParse, MistakesPrintMessageAndHelpThenFail) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A message names an unknown flag with one dash and without its value: "-nope=3" is reported as
  // "-nope", and "--password secret" does not print the secret. Bad syntax is different and quotes
  // the whole argument, as in "--=x". Names are case-sensitive.
  const Case cases[] = {
      {.args = {"--nope", "f"}, .message = "flag provided but not defined: -nope"},
      {.args = {"-nope=3"}, .message = "flag provided but not defined: -nope"},
      {.args = {"--password", "secret"}, .message = "flag provided but not defined: -password"},
      {.args = {"--User", "x"}, .message = "flag provided but not defined: -User"},
      {.args = {"--user", "a", "--nope"}, .message = "flag provided but not defined: -nope"},
      {.args = {"--user"}, .message = "flag needs an argument: -user"},
      {.args = {"---x"}, .message = "bad flag syntax: ---x"},
      {.args = {"-=x"}, .message = "bad flag syntax: -=x"},
      {.args = {"--=x"}, .message = "bad flag syntax: --=x"},
      {.args = {"---"}, .message = "bad flag syntax: ---"},
  };
  for (const Case& c : cases) {
    CapturedStream err;
    ExampleFlags example(err.get());
    Result<std::vector<std::string>> positional = example.flags.parse(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_FALSE(positional);
    EXPECT_EQ(positional.error().text(), c.message);
    EXPECT_EQ(positional.error().kind(), nullptr);
    // The help shows the defaults as registered: after "--user a --nope" it still shows none for
    // user, though "a" was given first.
    EXPECT_EQ(err.text(), c.message + "\n" + kExampleHelp);
  }
}

// An argument the parser cannot read may be a file name that merely looks
// like a flag (`oxel upload *`): it reaches the terminal escaped, so that it
// can neither drive the terminal nor forge a line of its own.
TEST(FlagSetParse, MessagesEscapeTheArgumentTheyQuote) {
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the message as standard error shows it
  };
  // The bytes c2 9b are U+009B in UTF-8, a control character, and are escaped as a code point; the
  // byte ff is not valid UTF-8 and is escaped as a byte. The literal is split before "31m" because
  // a hex escape would otherwise swallow the digits.
  const Case cases[] = {
      {.args = {"-\x1b]0;owned\x07"}, .line = "flag provided but not defined: -\\x1b]0;owned\\a"},
      {.args = {"--x\noxel: upload: done"}, .line = "flag provided but not defined: -x\\noxel: upload: done"},
      {.args = {"-\xc2\x9b"
                "31m"},
       .line = "flag provided but not defined: -\\u009b31m"},
      {.args = {"-\xff"}, .line = "flag provided but not defined: -\\xff"},
      {.args = {"---\x1b[2J"}, .line = "bad flag syntax: ---\\x1b[2J"},
      {.args = {"-=\r"}, .line = "bad flag syntax: -=\\r"},
  };
  for (const Case& c : cases) {
    CapturedStream err;
    ExampleFlags example(err.get());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_FALSE(example.flags.parse(c.args));
    EXPECT_EQ(err.text(), c.line + "\n" + kExampleHelp);
  }
}

TEST(FlagSetParse, HelpFlagsPrintHelpAndStopParsing) {
  // A value after "=" does not matter to the help flag. In the last row "-h" comes before
  // "--nope", so the unknown flag is not reached and no mistake is reported.
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"--help=yes"}, {"--user", "a", "-h", "--nope"},
  };
  for (const auto& args : cases) {
    CapturedStream err;
    ExampleFlags example(err.get());
    Result<std::vector<std::string>> positional = example.flags.parse(args);
    SCOPED_TRACE(::testing::PrintToString(args));
    ASSERT_FALSE(positional);
    EXPECT_EQ(positional.error().kind(), &kHelpRequested);
    EXPECT_EQ(err.text(), kExampleHelp);
    EXPECT_TRUE(silenceHelp(fail(positional.error())));
  }
}

TEST(SilenceHelp, PassesEverythingButHelpThrough) {
  EXPECT_TRUE(silenceHelp({}));
  Status other = silenceHelp(fail("flag needs an argument: -user"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "flag needs an argument: -user");
}

TEST(FlagSetHelp, ListsFlagsAlphabeticallyWithQuotedDefaults) {
  CapturedStream err;
  // These texts double as the defaults: zeta is empty and gets none in the help, while alpha holds
  // quotes and a newline that have to come out escaped on one line.
  std::string zeta, alpha = "say \"hi\"\n", multi = "x";
  TagFlags tags;
  FlagSet flags = newFlagSet("oxel demo", err.get());
  flags.stringFlag("zeta", zeta, "last one");
  flags.valueFlag("tag", tags, "a list");
  flags.stringFlag("multi", multi, "line one\nline two");
  flags.stringFlag("alpha", alpha, "");
  // A line break in the usage text starts a new line with the same indent, and the default follows
  // the last of them. An empty usage text still leaves the tab and the space before the default.
  EXPECT_EQ(flags.help(),
            "Usage of oxel demo:\n"
            "  -alpha string\n    \t (default \"say \\\"hi\\\"\\n\")\n"
            "  -multi string\n    \tline one\n    \tline two (default \"x\")\n"
            "  -tag value\n    \ta list\n"
            "  -zeta string\n    \tlast one\n");
  EXPECT_EQ(newFlagSet("oxel init", err.get()).help(), "Usage of oxel init:\n");
}

// A value kind that refuses some texts, to show how a refusal is reported.
class PortValue : public FlagValue {
 public:
  Status set(std::string_view text) override {
    // Refuses before port_ is touched, so a bad text leaves the last good one. The empty text
    // needs its own test, since find_first_not_of() finds nothing wrong in it. The size of the
    // number is not checked.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return fail("not a number");
    port_ = std::string(text);
    return {};
  }
  std::string text() const override { return port_; }

 private:
  std::string port_;
};

TEST(FlagSetParse, RefusedValueNamesValueFlagAndReason) {
  CapturedStream err;
  PortValue port;
  FlagSet flags = newFlagSet("oxel demo", err.get());
  flags.valueFlag("port", port, "listen here");
  Result<std::vector<std::string>> positional = flags.parse({"--port", "8x"});
  ASSERT_FALSE(positional);
  EXPECT_EQ(positional.error().text(), "invalid value \"8x\" for flag -port: not a number");
  EXPECT_EQ(err.text(), positional.error().text() + "\n" + flags.help());
}

TEST(TagFlags, KeepsEveryTagVerbatimAndJoinsWithCommas) {
  TagFlags tags;
  EXPECT_EQ(tags.text(), "");
  for (const char* tag : {"a,b", "", " c "}) EXPECT_TRUE(tags.set(tag));
  EXPECT_THAT(tags.tags(), ElementsAreArray({"a,b", "", " c "}));
  // The tags "a,b", "" and " c " join to "a,b,, c ", which cannot be split back into three; code
  // that needs the tags apart has to use tags().
  EXPECT_EQ(tags.text(), "a,b,, c ");
}

// A switch takes no argument of its own: the word after it stays a
// positional argument, and "=false" turns it off again.
TEST(FlagSetParse, SwitchTakesNoArgument) {
  struct Case {
    std::vector<std::string> args;
    bool on;
    std::vector<std::string> positional;
  };
  // The order decides: in the third row "=false" comes after the plain switch and wins, and in the
  // last one the switch comes after a positional argument and is no flag any more.
  const Case cases[] = {
      {.args = {"--dry-run", "file"}, .on = true, .positional = {"file"}},
      {.args = {"-dry-run=true", "--user", "u", "file"}, .on = true, .positional = {"file"}},
      {.args = {"--dry-run", "--dry-run=false", "file"}, .on = false, .positional = {"file"}},
      {.args = {"file", "--dry-run"}, .on = false, .positional = {"file", "--dry-run"}},
  };
  for (const Case& c : cases) {
    CapturedStream err;
    std::string user;
    bool dryRun = false;
    FlagSet flags = newFlagSet("oxel example", err.get());
    flags.stringFlag("user", user, "who you are");
    flags.boolFlag("dry-run", dryRun, "send nothing");
    auto positional = flags.parse(c.args);
    ASSERT_TRUE(positional) << positional.error().text();
    EXPECT_EQ(dryRun, c.on);
    EXPECT_EQ(*positional, c.positional);
  }
  CapturedStream err;
  bool dryRun = false;
  FlagSet flags = newFlagSet("oxel example", err.get());
  flags.boolFlag("dry-run", dryRun, "send nothing");
  EXPECT_FALSE(flags.parse({"--dry-run=maybe"}));
  EXPECT_EQ(flags.help(), "Usage of oxel example:\n  -dry-run\n    \tsend nothing\n");
}

// A flag with an optional value: alone it takes the value it was given for
// that, and only "=" gives it another, so the word after it is never taken.
TEST(FlagSetParse, OptionalValueComesOnlyAfterEquals) {
  struct Case {
    std::vector<std::string> args;
    std::string value;  // as the flag's value holds it; empty: never set
    std::vector<std::string> positional;
  };
  // In the first row 8080 stays positional and the port becomes 80, the value registered for the
  // bare flag. In the third row "--" is not taken as the value either: it ends the flags, so
  // "-file" is positional.
  const Case cases[] = {
      {.args = {"--port", "8080"}, .value = "80", .positional = {"8080"}},
      {.args = {"--port=8080", "file"}, .value = "8080", .positional = {"file"}},
      {.args = {"-port", "--", "-file"}, .value = "80", .positional = {"-file"}},
      {.args = {"file", "--port"}, .value = "", .positional = {"file", "--port"}},
  };
  for (const Case& c : cases) {
    CapturedStream err;
    PortValue port;
    FlagSet flags = newFlagSet("oxel demo", err.get());
    flags.optionalValueFlag("port", port, "80", "listen here");
    auto positional = flags.parse(c.args);
    ASSERT_TRUE(positional) << positional.error().text();
    EXPECT_EQ(port.text(), c.value);
    EXPECT_EQ(*positional, c.positional);
  }
  CapturedStream err;
  PortValue port;
  FlagSet flags = newFlagSet("oxel demo", err.get());
  flags.optionalValueFlag("port", port, "80", "listen here");
  // A value after "=" goes through PortValue::set() like that of an ordinary value flag and is
  // refused with the same message.
  Result<std::vector<std::string>> refused = flags.parse({"--port=8x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid value \"8x\" for flag -port: not a number");
  // Listed as a switch is: the help says how its value is written.
  EXPECT_EQ(flags.help(), "Usage of oxel demo:\n  -port\n    \tlisten here\n");
}

}  // namespace
}  // namespace oxel
