// The init command run as a program: piped, and at a real terminal answering
// the set-up form, against the loopback PLC directory and PDS.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/base58.h"
#include "e2e.h"
#include "nsids.h"
#include "process.h"
#include "pty.h"
#include "virtual_screen.h"

namespace oxel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using namespace testing::nsid;
// The trailing '=' matters: an OXEL_IDENTITY_KEY_FILE= line does not start with this prefix, so
// keyOf passes over it. The prefix is 18 characters long, which the offsets into the key line in
// the key file tests build on.
constexpr std::string_view kKeyPrefix = "OXEL_IDENTITY_KEY=";

using Bytes = std::vector<std::uint8_t>;
using PublicKey = std::array<std::uint8_t, 32>;

// Decodes padded Base64 to its exact bytes. The 92 characters of an identity key make 23 groups of
// four, so 69 bytes of buffer; one '=' at the end brings the result down to 68.
Bytes decodeBase64(std::string_view text) {
  Bytes bytes(text.size() / 4 * 3);
  int n =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // Text that does not decode comes back as an empty vector, which the caller notices as a wrong
  // size.
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as data.
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  bytes.resize(static_cast<std::size_t>(n) - padding);
  return bytes;
}

// The Ed25519 public key that OpenSSL derives from a seed.
PublicKey publicKeyOfSeed(const std::uint8_t* seed) {
  // Starts as all zeros, so a failed derivation still returns a defined value. The failure is
  // added without stopping, because gtest's fatal assertions need a function that returns void.
  PublicKey key{};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32), EVP_PKEY_free);
  // In and out: OpenSSL reads the buffer's capacity from it and writes back the length of the key.
  std::size_t size = key.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), key.data(), &size) != 1) ADD_FAILURE() << "no Ed25519 key";
  return key;
}

// Checks the identity key text as an instance will read it, and returns the
// public key it holds.
PublicKey checkIdentityKey(std::string_view text) {
  // These checks are EXPECT and not ASSERT because the function returns a value; the early return
  // below stands in for a fatal failure.
  EXPECT_EQ(text.size(), 92u);
  Bytes bytes = decodeBase64(text);
  EXPECT_EQ(bytes.size(), 68u);
  // The copies below use fixed offsets, so a shorter buffer has to stop here.
  if (bytes.size() != 68) return {};
  // The 68 bytes are 4 of header, the 32-byte seed from offset 4 and the 32-byte public key from
  // offset 36.
  EXPECT_THAT(Bytes(bytes.begin(), bytes.begin() + 4), ElementsAre(0x08, 0x01, 0x12, 0x40));
  PublicKey stored;
  std::copy(bytes.begin() + 36, bytes.end(), stored.begin());
  // Deriving the public key again from the seed shows that the two halves belong together, and not
  // merely that both have the right length.
  EXPECT_EQ(stored, publicKeyOfSeed(bytes.data() + 4)) << "the key's second half is not the seed's public key";
  return stored;
}

// Checks a peer ID text and returns the public key it embeds.
PublicKey checkPeerId(std::string_view text) {
  EXPECT_EQ(text.size(), 52u);
  Result<std::vector<std::uint8_t>> bytes = base58Decode(text);
  EXPECT_TRUE(bytes) << text;
  // The decoded ID must be 6 header bytes and the 32 key bytes, 38 in all. Anything else returns a
  // zero key, which the caller's comparison with the real key then also reports.
  if (!bytes || bytes->size() != 38) {
    ADD_FAILURE() << "a peer ID of " << (bytes ? bytes->size() : 0) << " bytes";
    return {};
  }
  EXPECT_THAT(Bytes(bytes->begin(), bytes->begin() + 6), ElementsAre(0x00, 0x24, 0x08, 0x01, 0x12, 0x20));
  PublicKey key;
  std::copy(bytes->begin() + 6, bytes->end(), key.begin());
  return key;
}

// Splits text into lines without their line ends. A final newline adds no empty line, so
// "a\n\nb\n" gives "a", "" and "b"; the line counts asserted in the tests rely on this.
std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    // A terminal turns "\n" into "\r\n" on output. Dropping the '\r' lets terminal output be
    // compared with the same strings as piped output.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Returns the text after the prefix on the first line that starts with it, or an empty string when
// there is none. A line that is indented, exported or spaced around '=' does not match, so this
// reads what the command prints and not a file edited by hand.
std::string keyOf(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (line.starts_with(kKeyPrefix)) return line.substr(kKeyPrefix.size());
  }
  return {};
}

// What the command printed after the form: from the settings comment on,
// with the form's drawing left out.
std::vector<std::string> linesAfterForm(const std::string& terminalOutput) {
  std::string text = stripAnsi(terminalOutput);
  // Without the settings comment the result is empty, so a run that ended inside the form fails on
  // the caller's line count, where the whole terminal output is printed.
  std::size_t settings = text.find("# oxel settings for ");
  if (settings == std::string::npos) return {};
  return linesOf(std::string_view(text).substr(settings));
}

// What the command printed after the form, split where the next steps begin:
// the settings and the record step's lines, and the next steps from their
// heading on. The empty line between the two belongs to neither.
struct AfterForm {
  std::vector<std::string> lines;
  std::vector<std::string> nextSteps;
};

AfterForm splitAfterForm(const std::string& terminalOutput) {
  std::vector<std::string> lines = linesAfterForm(terminalOutput);
  // The heading must be the whole line. If it is missing, all lines stay in the first part and the
  // next steps are empty, so the comparison of the next steps fails in the caller.
  auto heading = std::find(lines.begin(), lines.end(), "Next steps:");
  if (heading == lines.end()) return {std::move(lines), {}};
  AfterForm split{std::vector<std::string>(lines.begin(), heading), std::vector<std::string>(heading, lines.end())};
  // There is a last element here: the first line from linesAfterForm begins with the settings
  // comment, so the heading cannot be the first line.
  EXPECT_EQ(split.lines.back(), "") << "no empty line before the next steps";
  if (!split.lines.empty()) split.lines.pop_back();
  return split;
}

// The next steps for a record that was printed and an instance without a domain.
std::vector<std::string> nextStepsToCreate(const std::string& ownerDid, const std::string& peerId) {
  // The whole block is compared line by line, so a change to the command's wording, order or line
  // breaks has to be made here as well.
  return {"Next steps:",
          "  - Start the instance with OXEL_OWNER_DID and OXEL_IDENTITY_KEY in its",
          "    environment; keep the key secret.",
          "  - Create the record above in your repository with com.atproto.repo.putRecord:",
          "    repo " + ownerDid + ", collection dev.oxel.server,",
          "    record key " + peerId + ", and the JSON above as the record.",
          "    Or run oxel init --key-file FILE again at a terminal, FILE holding the",
          "    settings above, to have it written.",
          "  - With no domain given, the record names no serviceDid. Once the instance",
          "    has a domain, clients reach it with OXEL_DOMAIN=DOMAIN (or",
          "    OXEL_SERVER=https://DOMAIN and OXEL_AUD=did:web:DOMAIN), and",
          "    oxel init --key-file FILE puts the domain into the record.",
          "  - man oxel tells more about init, the settings and the record."};
}

// The next steps once the record is written for an instance at `domain`.
std::vector<std::string> nextStepsWritten(const std::string& domain) {
  // Differs from the block for a printed record in two ways: it has no step for creating the
  // record, and the domain is filled into the client settings where the other block has the word
  // DOMAIN.
  return {"Next steps:",
          "  - Start the instance with OXEL_OWNER_DID and OXEL_IDENTITY_KEY in its",
          "    environment; keep the key secret.",
          "  - Clients reach it with OXEL_DOMAIN=" + domain + ", or with",
          "    OXEL_SERVER=https://" + domain + " and OXEL_AUD=did:web:" + domain + ".",
          "  - man oxel tells more about init, the settings and the record."};
}

// Three accounts: the owner and two others.
class InitTest : public E2eTest {
 protected:
  // The base class has to set up first, since the sandbox that gets the two further accounts is
  // its own. Tests then use index 0 as the owner and 1 and 2 as the others.
  void SetUp() override {
    E2eTest::SetUp();
    sandbox().addAccount();
    sandbox().addAccount();
  }

  // Starts the command with a terminal to draw on while its standard error goes to a separate
  // pipe. Thus result.out holds the form and what follows it, and result.err holds error messages
  // and warnings alone. NO_COLOR keeps colour out of the output.
  std::unique_ptr<PtyProcess> runAtTerminal(const std::vector<std::string>& args) {
    std::map<std::string, std::optional<std::string>> env = sandboxEnv(sandbox());
    env["NO_COLOR"] = "1";
    return std::make_unique<PtyProcess>(oxelCommand(args), PtyProcessOptions{.env = env, .stderrToPipe = true});
  }

  // Uses at(), so an index beyond the accounts that were added throws instead of reading past the
  // end.
  std::string did(std::size_t index) { return sandbox().accounts().at(index).did; }
  std::string password(std::size_t index) { return sandbox().accounts().at(index).password; }
};

// Long questions wrap between words at 80 columns: these are their last rows.
constexpr std::string_view kHandleQuestion = "enter your atproto handle:";
constexpr std::string_view kDomainQuestion = "What domain will this server be reachable at?";
constexpr std::string_view kOthersQuestion = "Which other atproto accounts should be able to upload to this server?";
constexpr std::string_view kConfirmQuestion = "Confirm which accounts can upload to this server";
constexpr std::string_view kPasswordQuestion = "enter your account password (or an app password).";

// Waits for a question and types the answer.
::testing::AssertionResult answer(Pty& terminal, std::string_view question, std::string_view keys) {
  ::testing::AssertionResult asked = terminal.waitFor(question);
  // Keys are sent only after the question was seen. When the wait fails nothing is typed, and the
  // ASSERT_TRUE around the call ends the test with the wait's own message.
  if (asked) terminal.send(keys);
  return asked;
}

// The settings lines, then (for an interactive run) an empty line and what
// the record step printed. Returns the public key both texts hold.
PublicKey checkSettings(const std::vector<std::string>& lines, const std::string& ownerDid,
                        const std::string& ownerTyped) {
  // Only a lower bound: an interactive run has more lines after the settings, and the caller
  // asserts the exact count.
  EXPECT_GE(lines.size(), 3u);
  if (lines.size() < 3) return {};
  // ownerTyped is what the user gave and ownerDid what it resolved to. The tests here name owners
  // by DID, so both are the same text.
  EXPECT_EQ(lines[0], "# oxel settings for " + ownerDid + " (resolved from \"" + ownerTyped +
                          "\") — see README's \"Configuration\"");
  EXPECT_EQ(lines[1], "OXEL_OWNER_DID=" + ownerDid);
  // Pins the key to the third line. keyOf then finds that same line, as the two before it start
  // differently.
  EXPECT_THAT(lines[2], StartsWith(std::string(kKeyPrefix)));
  return checkIdentityKey(keyOf(lines));
}

// The at:// line's peer ID, checked against the identity key's public key.
std::string checkRecordAddress(const std::string& line, const std::string& ownerDid, const PublicKey& key) {
  // The rest of the line after this prefix is taken as the record key, so text trailing the
  // address would make the peer ID check fail.
  const std::string prefix = "at://" + ownerDid + "/dev.oxel.server/";
  EXPECT_THAT(line, StartsWith(prefix));
  // Without the prefix there is no peer ID to cut out; the empty result also fails a later
  // comparison with the next steps or the request.
  if (!line.starts_with(prefix)) return {};
  std::string peerId = line.substr(prefix.size());
  // A peer ID embeds the public key itself, so comparing the two ties the record's address to the
  // very key printed in the settings.
  EXPECT_EQ(checkPeerId(peerId), key) << "the peer ID is not of the identity key";
  return peerId;
}

// The output has to be usable as a settings file just as it is: three lines, with no empty line,
// record or next steps, and nothing on standard error.
TEST_F(InitTest, PipedPrintsOnlyTheSettings) {
  ProcessResult first = run({"init", did(0)});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.err, "");
  std::vector<std::string> lines = linesOf(first.out);
  ASSERT_EQ(lines.size(), 3u) << first.out;
  EXPECT_EQ(lines[0],
            "# oxel settings for " + did(0) + " (resolved from \"" + did(0) + "\") — see README's \"Configuration\"");
  EXPECT_EQ(lines[1], "OXEL_OWNER_DID=" + did(0));
  checkIdentityKey(keyOf(lines));

  // The same owner a second time must give another key, which rules out one that is fixed or
  // derived from the DID.
  ProcessResult second = run({"init", did(0)});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_NE(keyOf(linesOf(second.out)), keyOf(lines)) << "two runs made the same key";
}

// Standard output may be redirected into a settings file, so a refused run must not put anything
// there; the reason goes to standard error with exit code 1.
TEST_F(InitTest, RefusalsLeaveStandardOutputEmpty) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the start of the last line
  };
  // Has the form of a DID, so it gets past the syntax check that stops "bad_name" and fails at the
  // directory lookup instead.
  const std::string unknown = "did:plc:aaaaaaaaaaaaaaaaaaaaaaaa";
  // The expected texts are prefixes, so a case may stop in the middle of a sentence. Usage comes
  // in two forms: a missing owner without a terminal shows HANDLE|DID as required, while too many
  // arguments show it in brackets.
  const Case cases[] = {
      {.args = {"init"},
       .err = "oxel: usage: oxel init HANDLE|DID (or run with no arguments in an interactive terminal to be prompted)"},
      // An empty argument is no owner at all.
      {.args = {"init", ""}, .err = "oxel: usage: oxel init HANDLE|DID (or run"},
      {.args = {"init", did(0), did(1)}, .err = "oxel: usage: oxel init [HANDLE|DID]"},
      {.args = {"init", "--server", "http://127.0.0.1:9", did(0)},
       .err = "oxel: flag provided but not defined: -server"},
      {.args = {"init", "bad_name"},
       .err = "oxel: \"bad_name\" is not a valid handle or DID: handle syntax didn't validate"},
      {.args = {"init", unknown}, .err = "oxel: resolving " + unknown + ": DID not found"},
  };
  for (const Case& c : cases) {
    ProcessResult result = run(c.args);
    EXPECT_EQ(result.exitCode, 1) << c.err;
    EXPECT_EQ(result.out, "") << c.err;
    // The error line; a hint may follow it.
    std::vector<std::string> errLines = linesOf(result.err);
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(errLines.empty()) << c.err;
    // With the lines {error, hint}, end()[-2] is the error; without a hint it is the last line.
    const std::string& errorLine = errLines.back().starts_with("hint: ") ? errLines.end()[-2] : errLines.back();
    EXPECT_THAT(errorLine, StartsWith(c.err));
  }
}

// A settings file as `oxel init ... > server.env` leaves it, readable by its
// owner alone.
std::string writeSettingsFile(const TempDir& dir, const std::string& name, const std::string& content) {
  // The mode is set because the command warns about a key file that group or others can read, and
  // that warning would break the tests that expect an empty standard error.
  std::string path = dir.write(name, content);
  EXPECT_EQ(::chmod(path.c_str(), 0600), 0) << path;
  return path;
}

// Replaces the first occurrence only: X to Y in "aXbX" gives "aYbX". Text that is not found is a
// test failure, so a test cannot go on unnoticed with a file it never changed.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A key file must bring back the same settings byte for byte, so that running init again does not
// change the instance's identity.
TEST_F(InitTest, KeyFileGivesTheSameKeyAgain) {
  ProcessResult first = run({"init", did(0)});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const std::string key = keyOf(linesOf(first.out));
  TempDir dir;
  const std::string written = writeSettingsFile(dir, "server.env", first.out);
  // The same settings kept by hand: exported, quoted, with other lines and CRLF line ends.
  const std::string edited = writeSettingsFile(dir, "edited.env",
                                               "# kept by hand\r\nOXEL_LOG=debug\r\n\r\nexport OXEL_OWNER_DID=\"" +
                                                   did(0) + "\"\r\n  OXEL_IDENTITY_KEY = '" + key + "'\r\n");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The DID stands in the output three times: twice in the comment line and once after
  // OXEL_OWNER_DID=. Each call changes the first one that is left, so three nested calls change
  // them all while the key stays.
  const std::string forOther = replaced(replaced(replaced(first.out, did(0), did(1)), did(0), did(1)), did(0), did(1));
  // The edited file lacks the original comment line and still gives identical output, so the
  // command writes that line anew from the owner instead of copying the file's lines.
  const Case cases[] = {
      {.args = {"init", "--key-file", written, did(0)}, .out = first.out},
      // The owner comes from the file when none is named.
      {.args = {"init", "--key-file", written}, .out = first.out},
      {.args = {"init", "--key-file=" + edited}, .out = first.out},
      // A named owner wins over the file's.
      {.args = {"init", "--key-file", written, did(1)}, .out = forOther},
  };
  for (const Case& c : cases) {
    ProcessResult result = run(c.args);
    EXPECT_EQ(result.exitCode, 0) << c.args.back() << result.err;
    // The files have mode 0600, so no warning about readable permissions may appear either.
    EXPECT_EQ(result.err, "") << c.args.back();
    EXPECT_EQ(result.out, c.out) << c.args.back();
  }
}

TEST_F(InitTest, UnusableKeyFileFailsNamingItAndNeverTheKey) {
  ProcessResult first = run({"init", did(0)});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const std::string key = keyOf(linesOf(first.out));
  // Fatal, since the cases below cut the key at fixed offsets.
  ASSERT_EQ(key.size(), 92u);
  TempDir dir;
  const std::string keyLine = std::string(kKeyPrefix) + key;
  // Makes a settings file in which the key line alone is swapped for the given text, so the owner
  // and the comment line cannot be the cause of the refusal.
  auto settingsWith = [&](const std::string& name, const std::string& line) {
    return writeSettingsFile(dir, name, replaced(first.out, keyLine, line));
  };
  struct Case {
    std::string path;
    std::string reason;  // after `--key-file "PATH": `
  };
  const std::string notAKey = "its OXEL_IDENTITY_KEY is not an Ed25519 libp2p private key: ";
  // Offsets count from the start of the key line, so 18 less gives the place in the key. The '!'
  // at 40 replaces key[22] and keeps the length at 92; cutting at 60 leaves 60 - 18 = 42
  // characters. The seed ends with byte 35, and byte 36 starts at character 36 / 3 * 4 = 48, so
  // changing key[52] alters the public half and leaves the seed intact.
  const Case cases[] = {
      {.path = settingsWith("garbled.env", keyLine.substr(0, 40) + "!" + keyLine.substr(41)),
       .reason = notAKey + "it is not padded standard Base64"},
      {.path = settingsWith("cut.env", keyLine.substr(0, 60)), .reason = notAKey + "it is 42 characters long, not 92"},
      // Another key's public half after this key's seed.
      {.path = settingsWith("mixed.env", keyLine.substr(0, 70) + (key[52] == 'A' ? "B" : "A") + keyLine.substr(71)),
       .reason = notAKey + "its public key is not the one of its private key"},
      {.path = settingsWith("none.env", "OXEL_IDENTITY_KEY_FILE=/run/key"),
       .reason = "it has no OXEL_IDENTITY_KEY line"},
      {.path = settingsWith("twice.env", keyLine + "\n" + keyLine), .reason = "it sets OXEL_IDENTITY_KEY twice"},
      {.path = dir.file("missing.env"), .reason = "open: no such file or directory"},
      {.path = dir.path(), .reason = "read: is a directory"},
  };
  for (const Case& c : cases) {
    // An owner is named on the command line as well, so a file that lacks one is never the reason
    // for failing.
    ProcessResult result = run({"init", "--key-file", c.path, did(0)});
    EXPECT_EQ(result.exitCode, 1) << c.reason;
    EXPECT_EQ(result.out, "") << c.reason;
    // Compares the whole of standard error: one line, with the path in quotes and the reason after
    // it.
    EXPECT_EQ(result.err, "oxel: --key-file \"" + c.path + "\": " + c.reason + "\n");
    // Looks for the key in pieces of 16 characters, starting at 0, 16, 32, 48 and 64. This also
    // catches a message that quotes just a part of the key, which a search for the whole key would
    // miss.
    for (std::size_t at = 0; at + 16 <= key.size(); at += 16) {
      EXPECT_THAT(result.err, Not(HasSubstr(key.substr(at, 16)))) << "the key was shown: " << c.reason;
    }
  }
}

TEST_F(InitTest, KeyFileOthersMayReadIsUsedWithAWarning) {
  ProcessResult first = run({"init", did(0)});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  TempDir dir;
  // Written directly and not through writeSettingsFile, which would set the mode to 0600.
  const std::string path = dir.write("server.env", first.out);
  // Set explicitly so that the mode quoted in the warning does not depend on the umask of the test
  // run.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ProcessResult result = run({"init", "--key-file", path});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // The warning goes to standard error alone, so redirected settings stay the same as without it.
  EXPECT_EQ(result.out, first.out);
  EXPECT_EQ(result.err,
            "oxel: warning: --key-file \"" + path + "\" is readable by group or others (mode 0640); chmod 600 it\n");
}

TEST_F(InitTest, KeyFileWithoutOwnerNeedsOneNamed) {
  ProcessResult first = run({"init", did(0)});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  TempDir dir;
  // Only the OXEL_OWNER_DID line is taken out. The comment line still names the DID, so the
  // refusal below also shows that the owner is not read from the comment.
  const std::string path =
      writeSettingsFile(dir, "server.env", replaced(first.out, "OXEL_OWNER_DID=" + did(0) + "\n", ""));
  ProcessResult unnamed = run({"init", "--key-file", path});
  EXPECT_EQ(unnamed.exitCode, 1);
  EXPECT_EQ(unnamed.out, "");
  EXPECT_EQ(unnamed.err, "oxel: --key-file \"" + path +
                             "\" names no owner (no OXEL_OWNER_DID line): name it, as in oxel init --key-file FILE "
                             "HANDLE|DID\n");
  ProcessResult named = run({"init", "--key-file", path, did(0)});
  EXPECT_EQ(named.exitCode, 0) << named.err;
  EXPECT_EQ(named.out, first.out);

  // An owner in the file that resolves to nothing is reported as the file's.
  const std::string unknown = "did:plc:aaaaaaaaaaaaaaaaaaaaaaaa";
  // The "DID=" in front steers the replacement to the setting; the bare DID occurs earlier, in the
  // comment line, and would be replaced there.
  const std::string stale = writeSettingsFile(dir, "stale.env", replaced(first.out, "DID=" + did(0), "DID=" + unknown));
  ProcessResult result = run({"init", "--key-file", stale});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, StartsWith("oxel: --key-file \"" + stale + "\": OXEL_OWNER_DID: resolving " + unknown +
                                     ": DID not found"));
}

// Help that was asked for is a success, yet it stays off standard output, where a redirect would
// store it as settings.
TEST_F(InitTest, HelpGoesToStandardErrorAndSucceeds) {
  ProcessResult result = run({"init", "-h"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, StartsWith("Usage of oxel init:"));
}

// Settings that cannot be written must not end in success: the key would be
// lost while the caller believes it was saved.
TEST_F(InitTest, UnwritableSettingsFailTheCommand) {
  // On Linux a write to /dev/full fails with "no space left on device", which stands in for a full
  // disk under the redirected file.
  ProcessResult result = runWithStdout("/dev/full", {"init", did(0)});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_THAT(result.err, HasSubstr("oxel: writing the settings: "));
  // The key must not be printed on standard error as a way out when writing the settings fails.
  EXPECT_THAT(result.err, Not(HasSubstr(std::string(kKeyPrefix))));
}

// The path through the form that leaves both optional answers empty: no domain, so the record has
// no serviceDid, and no password, so the record is printed and the PDS is not logged in to.
TEST_F(InitTest, WholeFormAnsweredPrintsSettingsAndRecord) {
  auto init = runAtTerminal({"init"});
  Pty& terminal = init->terminal();
  // "\r" is what the Enter key sends to a program that reads a terminal key by key.
  ASSERT_TRUE(answer(terminal, kHandleQuestion, did(0) + "\r"));
  ASSERT_TRUE(answer(terminal, kDomainQuestion, "\r"));
  // A duplicate and an empty piece: two other accounts.
  ASSERT_TRUE(answer(terminal, kOthersQuestion, did(1) + ", , " + did(2) + ", " + did(1) + "\r"));
  // Enter alone accepts the list as it is offered, with the accounts already checked.
  ASSERT_TRUE(answer(terminal, kConfirmQuestion, "\r"));
  ASSERT_TRUE(answer(terminal, kPasswordQuestion, "\r"));
  ProcessResult result = init->wait();
  ASSERT_EQ(result.exitCode, 0) << result.err << stripAnsi(result.out);
  EXPECT_EQ(result.err, "");

  auto [lines, nextSteps] = splitAfterForm(result.out);
  ASSERT_EQ(lines.size(), 13u) << stripAnsi(result.out);
  PublicKey key = checkSettings(lines, did(0), did(0));
  EXPECT_EQ(lines[3], "");
  std::string peerId = checkRecordAddress(lines[4], did(0), key);
  // The owner comes first and the others follow in the order typed. The second mention of did(1)
  // and the empty piece leave no trace.
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 5, lines.end()),
              ElementsAre("{", "  \"$type\": \"dev.oxel.server\",", "  \"accounts\": [", "    \"" + did(0) + "\",",
                          "    \"" + did(1) + "\",", "    \"" + did(2) + "\"", "  ]", "}"));
  // Enter at the password asked for the record to be printed: no word of it not being written.
  EXPECT_EQ(nextSteps, nextStepsToCreate(did(0), peerId));
  // An empty password has to skip the login altogether, not try to log in with an empty string.
  EXPECT_EQ(sandbox().pds().calls(kLogin), 0u);
}

TEST_F(InitTest, PasswordWritesTheRecordRetryingOnceWithoutValidation) {
  // Refuses the first putRecord call only; the retry gets the PDS's regular answer. This message
  // says LEXICON and a later test says Lexicon, and both must lead to a retry.
  sandbox().pds().answerOnce(kPutRecord,
                             CannedAnswer::xrpcError(400, "InvalidRecord", "LEXICON not found: dev.oxel.server"));
  // With the owner on the command line the form starts at the domain.
  auto init = runAtTerminal({"init", did(0)});
  Pty& terminal = init->terminal();
  ASSERT_TRUE(answer(terminal, kDomainQuestion, "oxel.example.com\r"));
  // Checked once the domain question is on the screen, by which time a handle question would have
  // been drawn.
  EXPECT_THAT(stripAnsi(terminal.output()), Not(HasSubstr(std::string(kHandleQuestion))));
  ASSERT_TRUE(answer(terminal, kOthersQuestion, "\r"));
  ASSERT_TRUE(answer(terminal, kConfirmQuestion, "\r"));
  ASSERT_TRUE(answer(terminal, kPasswordQuestion, password(0) + "\r"));
  ProcessResult result = init->wait();
  ASSERT_EQ(result.exitCode, 0) << result.err << stripAnsi(result.out);

  auto [lines, nextSteps] = splitAfterForm(result.out);
  // Three settings lines, an empty line and the "Wrote" line. The JSON is not shown when the
  // record was written.
  ASSERT_EQ(lines.size(), 5u) << stripAnsi(result.out);
  PublicKey key = checkSettings(lines, did(0), did(0));
  ASSERT_THAT(lines[4], StartsWith("Wrote "));
  // Skips the six characters of "Wrote " to get at the address.
  std::string peerId = checkRecordAddress(lines[4].substr(6), did(0), key);
  EXPECT_EQ(nextSteps, nextStepsWritten("oxel.example.com"));

  std::vector<RecordedRequest> puts = sandbox().pds().requests(kPutRecord);
  ASSERT_EQ(puts.size(), 2u);
  nlohmann::json first = puts[0].json();
  nlohmann::json second = puts[1].json();
  // The comparison is exact, so the first attempt must not carry a "validate" member. The domain
  // typed into the form shows up as the did:web serviceDid.
  EXPECT_EQ(first,
            (nlohmann::json{
                {"repo", did(0)},
                {"collection", "dev.oxel.server"},
                {"rkey", peerId},
                {"record",
                 {{"$type", "dev.oxel.server"}, {"accounts", {did(0)}}, {"serviceDid", "did:web:oxel.example.com"}}}}));
  // Tested with contains() first, because operator[] on a json object that is not const inserts a
  // missing member as null.
  ASSERT_TRUE(second.contains("validate"));
  EXPECT_EQ(second["validate"], false);
  // With "validate" taken out the retry must equal the first request, so it may differ in nothing
  // else.
  second.erase("validate");
  EXPECT_EQ(second, first);
  EXPECT_TRUE(ranCleanly(result, sandbox()));
}

// A failed login or write does not fail the command: the settings are still printed, the exit code
// is 0 and the user gets the record to create by hand, with the reason in front of it.
TEST_F(InitTest, RefusedLoginOrWritePrintsTheRecordInstead) {
  struct Case {
    std::vector<std::string> passwords;  // typed one after the other
    std::vector<CannedAnswer> putRecord;
    std::string notice;
    // The putRecord calls the PDS should have seen: none without a login, one when the refusal
    // does not qualify for a retry, two when it does.
    std::size_t puts;
  };
  const std::string wrong = "wrong-password";
  const Case cases[] = {
      // A password refused every time it is asked for.
      {.passwords = {wrong, wrong, wrong},
       .putRecord = {},
       .notice =
           "Couldn't log in (AuthenticationRequired: Invalid identifier or password) — here's the record to create "
           "yourself instead:",
       .puts = 0},
      // Not about the lexicon: no second try.
      {.passwords = {password(0)},
       .putRecord = {CannedAnswer::xrpcError(401, "InvalidToken", "Bad token scope")},
       .notice =
           "Couldn't write the record (InvalidToken: Bad token scope) — here's the record to create yourself instead:",
       .puts = 1},
      // The retry's own failure is what the user reads.
      {.passwords = {password(0)},
       .putRecord = {CannedAnswer::xrpcError(400, "InvalidRecord", "Lexicon not found"),
                     CannedAnswer::xrpcError(400, "InvalidSwap", "Record was at another CID")},
       .notice =
           "Couldn't write the record (InvalidSwap: Record was at another CID) — here's the record to create yourself "
           "instead:",
       .puts = 2},
  };
  for (const Case& c : cases) {
    // The cases share one sandbox, so what the previous case left there has to go before the calls
    // are counted again.
    sandbox().pds().clearProgramming();
    sandbox().pds().clearRecords();
    // Queued in order: the first answer meets the first attempt and the second meets the retry.
    for (const CannedAnswer& canned : c.putRecord) sandbox().pds().answerOnce(kPutRecord, canned);
    auto init = runAtTerminal({"init", did(0)});
    Pty& terminal = init->terminal();
    ASSERT_TRUE(answer(terminal, kDomainQuestion, "\r"));
    ASSERT_TRUE(answer(terminal, kOthersQuestion, "\r"));
    ASSERT_TRUE(answer(terminal, kConfirmQuestion, "\r"));
    ASSERT_TRUE(answer(terminal, kPasswordQuestion, c.passwords.front() + "\r"));
    // The first password answers the question itself, so this starts at the second. The text
    // waited for leaves out the number of tries, which changes from one prompt to the next. After
    // three refusals the form asks no more and prints the record.
    for (std::size_t i = 1; i < c.passwords.size(); ++i) {
      ASSERT_TRUE(answer(terminal, "left), or press enter to print the record instead", c.passwords[i] + "\r"));
    }
    ProcessResult result = init->wait();
    EXPECT_EQ(result.exitCode, 0) << c.notice;

    auto [lines, nextSteps] = splitAfterForm(result.out);
    ASSERT_EQ(lines.size(), 13u) << stripAnsi(result.out);
    PublicKey key = checkSettings(lines, did(0), did(0));
    EXPECT_EQ(lines[4], c.notice);
    std::string peerId = checkRecordAddress(lines[5], did(0), key);
    EXPECT_EQ(lines[6], "{");
    EXPECT_EQ(lines[11], "}");
    EXPECT_EQ(lines[12], "The record was not written.");
    EXPECT_EQ(nextSteps, nextStepsToCreate(did(0), peerId));
    EXPECT_EQ(sandbox().pds().calls(kLogin), c.passwords.size()) << c.notice;
    EXPECT_EQ(sandbox().pds().calls(kPutRecord), c.puts) << c.notice;
    EXPECT_TRUE(ranCleanly(result, sandbox()));
    // Wrong passwords count too: what was typed must not be echoed by the form or quoted in an
    // error.
    for (const std::string& typed : c.passwords) EXPECT_THAT(result.out + result.err, Not(HasSubstr(typed)));
  }
}

// The operator keeps the instance's settings in a file and sets the record
// up later: the record is written for the key of that file, after a password
// that was refused once.
TEST_F(InitTest, KeyFileRecordIsWrittenAfterAWrongPassword) {
  ProcessResult first = run({"init", did(0)});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  TempDir dir;
  const std::string path = writeSettingsFile(dir, "server.env", first.out);

  // The owner comes from the file, so the form starts at the domain.
  auto init = runAtTerminal({"init", "--key-file", path});
  Pty& terminal = init->terminal();
  ASSERT_TRUE(answer(terminal, kDomainQuestion, "oxel.example.com\r"));
  ASSERT_TRUE(answer(terminal, kOthersQuestion, "\r"));
  ASSERT_TRUE(answer(terminal, kConfirmQuestion, "\r"));
  ASSERT_TRUE(answer(terminal, kPasswordQuestion, "not-the-password\r"));
  // The message wraps at 80 columns; its last row, then its start.
  ASSERT_TRUE(terminal.waitFor("the password again (2 tries left), or press enter to print the record instead"));
  EXPECT_THAT(stripAnsi(terminal.output()),
              HasSubstr("Couldn't log in (AuthenticationRequired: Invalid identifier or password) — type"));
  // Typed at the second prompt, so the login count below is 2 while the record is written once.
  terminal.send(password(0) + "\r");
  ProcessResult result = init->wait();
  ASSERT_EQ(result.exitCode, 0) << result.err << stripAnsi(result.out);
  EXPECT_EQ(result.err, "");

  auto [lines, nextSteps] = splitAfterForm(result.out);
  ASSERT_EQ(lines.size(), 5u) << stripAnsi(result.out);
  // The first three lines must equal the earlier piped output, key included; a newly made key
  // would publish a record for an instance that does not exist.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), linesOf(first.out)) << "not the file's key";
  PublicKey key = checkSettings(lines, did(0), did(0));
  ASSERT_THAT(lines[4], StartsWith("Wrote "));
  std::string peerId = checkRecordAddress(lines[4].substr(6), did(0), key);
  EXPECT_EQ(nextSteps, nextStepsWritten("oxel.example.com"));

  EXPECT_EQ(sandbox().pds().calls(kLogin), 2u);
  std::vector<RecordedRequest> puts = sandbox().pds().requests(kPutRecord);
  ASSERT_EQ(puts.size(), 1u);
  // The record key sent to the PDS is the peer ID of the key in the file, as checkRecordAddress
  // worked it out from the printed line.
  EXPECT_EQ(puts[0].json()["rkey"], peerId);
  EXPECT_EQ(puts[0].json()["record"]["accounts"], nlohmann::json::array({did(0)}));
  EXPECT_TRUE(ranCleanly(result, sandbox()));
  EXPECT_THAT(stripAnsi(result.out), Not(HasSubstr("not-the-password")));
}

// `oxel init HANDLE > server.env` at a terminal: the form runs on the
// terminal (standard error when that is one, else the controlling terminal),
// the record is written, and the file receives the settings lines alone.
TEST_F(InitTest, RedirectedOutputKeepsTheSettingsAndTheFormStaysOnTheTerminal) {
  struct Case {
    std::string_view drawnOn;
    // True takes standard error away from the terminal as well, which leaves the controlling
    // terminal as the place to draw the form.
    bool stderrToPipe;
  };
  const Case cases[] = {{.drawnOn = "standard error", .stderrToPipe = false},
                        {.drawnOn = "the controlling terminal", .stderrToPipe = true}};
  TempDir dir;
  for (const Case& c : cases) {
    // Each round expects exactly one putRecord call, so the calls of the round before must not be
    // counted.
    sandbox().pds().clearRecords();
    const std::string envFile = dir.file("server.env");
    std::map<std::string, std::optional<std::string>> env = sandboxEnv(sandbox());
    env["NO_COLOR"] = "1";
    // The shell does the redirect, as it would for a user. The binary, the DID and the path are
    // passed as $0, $1 and $2 and not pasted into the script, so they need no quoting of their
    // own. Both rounds use the same path, and '>' empties the file each time.
    PtyProcess init({"/bin/sh", "-c", "\"$0\" init \"$1\" > \"$2\"", OXEL_BINARY, did(0), envFile},
                    PtyProcessOptions{.env = env, .stderrToPipe = c.stderrToPipe});
    Pty& terminal = init.terminal();
    ASSERT_TRUE(answer(terminal, kDomainQuestion, "oxel.example.com\r")) << c.drawnOn;
    ASSERT_TRUE(answer(terminal, kOthersQuestion, "\r"));
    ASSERT_TRUE(answer(terminal, kConfirmQuestion, "\r"));
    ASSERT_TRUE(answer(terminal, kPasswordQuestion, password(0) + "\r"));
    ProcessResult result = init.wait();
    ASSERT_EQ(result.exitCode, 0) << c.drawnOn << result.err << stripAnsi(result.out);
    EXPECT_EQ(result.err, "") << c.drawnOn;

    std::ifstream file(envFile);
    std::stringstream content;
    content << file.rdbuf();
    std::vector<std::string> lines = linesOf(content.str());
    // Three lines and no more: the separating empty line, the record step's result and the next
    // steps belong on the terminal.
    ASSERT_EQ(lines.size(), 3u) << c.drawnOn << ": " << content.str();
    PublicKey key = checkSettings(lines, did(0), did(0));
    EXPECT_THAT(content.str(), Not(HasSubstr("domain"))) << "the form leaked into the file";

    std::string shown = stripAnsi(result.out);
    EXPECT_THAT(shown, HasSubstr(std::string(kPasswordQuestion))) << c.drawnOn;
    // The key goes to the file alone, so it does not stay behind in the terminal's scrollback.
    EXPECT_THAT(shown, Not(HasSubstr(std::string(kKeyPrefix)))) << "the key reached the terminal";
    ASSERT_EQ(sandbox().pds().calls(kPutRecord), 1u) << c.drawnOn;
    std::size_t wrote = shown.find("Wrote at://");
    ASSERT_NE(wrote, std::string::npos) << shown;
    // The address is read from the terminal and the key from the file, so this shows that the
    // record written matches the settings saved.
    checkRecordAddress(linesOf(shown.substr(wrote + 6)).front(), did(0), key);
  }
}

// The first question is longer than a terminal is wide: it breaks between
// words, never inside one.
TEST_F(InitTest, TheFirstQuestionBreaksBetweenWords) {
  struct Case {
    int columns;
    std::string firstRow;
    std::string secondRow;
  };
  // At 80 columns the first row ends after "please" with 76 characters, as " enter" would make it
  // 82. At 100 columns it goes on to "atproto" with 95, as " handle:" would make it 103.
  const Case cases[] = {
      {.columns = 80,
       .firstRow = "Your server needs an owning account, and a peer ID. To generate them, please",
       .secondRow = "enter your atproto handle:"},
      {.columns = 100,
       .firstRow = "Your server needs an owning account, and a peer ID. To generate them, please enter your atproto",
       .secondRow = "handle:"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::optional<std::string>> env = sandboxEnv(sandbox());
    env["NO_COLOR"] = "1";
    PtyProcess init(oxelCommand({"init"}), PtyProcessOptions{.env = env, .stderrToPipe = true, .columns = c.columns});
    // Waits for the last word alone, because at 100 columns the row break falls inside the longer
    // text of kHandleQuestion.
    ASSERT_TRUE(init.terminal().waitFor("handle:")) << c.columns;
    // The raw output is a stream of text and control sequences; feeding it to a screen of the same
    // width gives the rows as a user sees them.
    VirtualScreen screen(c.columns, 24);
    screen.feed(init.terminal().output());
    std::vector<std::string> rows = linesOf(screen.text());
    ASSERT_GE(rows.size(), 2u) << screen.text();
    EXPECT_EQ(rows[0], c.firstRow) << c.columns;
    EXPECT_EQ(rows[1], c.secondRow) << c.columns;
    // Ctrl-C ends the form, which would otherwise go on waiting for an answer.
    init.terminal().send("\x03");
    EXPECT_EQ(init.wait().exitCode, 1);
  }
}

// For each of the first four questions a bad answer is sent, its message awaited, and then a good
// answer given. All of this happens in one run, so the form must also carry on normally after each
// refusal.
TEST_F(InitTest, ValidatorMessagesKeepTheUserOnTheField) {
  struct Step {
    std::string_view question;
    std::string refused;
    std::string message;
    std::string accepted;
  };
  const std::string unknown = "did:plc:aaaaaaaaaaaaaaaaaaaaaaaa";
  const Step steps[] = {
      {.question = kHandleQuestion,
       .refused = unknown,
       .message = "resolving " + unknown + ": DID not found",
       .accepted = did(0)},
      {.question = kDomainQuestion,
       .refused = "https://oxel.example.com/",
       .message = "not a bare domain — no scheme, path, port, or trailing slash",
       .accepted = "oxel.example.com"},
      {.question = kOthersQuestion,
       .refused = did(1) + ", bad_name",
       .message = "\"bad_name\": \"bad_name\" is not a valid handle or DID",
       .accepted = did(1)},
      // Unchecks both accounts, then checks the second again.
      {.question = kConfirmQuestion,
       .refused = " \x1b[B ",
       .message = "at least one account is required",
       .accepted = " "},
  };
  // next[i] is the question that follows steps[i]. It must not have been drawn yet when the
  // refusal is shown, which proves that the form stayed on the field.
  const std::string_view next[] = {kDomainQuestion, kOthersQuestion, kConfirmQuestion, kPasswordQuestion};

  auto init = runAtTerminal({"init"});
  Pty& terminal = init->terminal();
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    ASSERT_TRUE(answer(terminal, step.question, step.refused + "\r"));
    ASSERT_TRUE(terminal.waitFor(step.message));
    EXPECT_THAT(stripAnsi(terminal.output()), Not(HasSubstr(std::string(next[i])))) << step.message;
    // Ctrl-U clears a text answer; the select toggles back.
    terminal.send((step.question == kConfirmQuestion ? "" : "\x15") + step.accepted + "\r");
  }
  ASSERT_TRUE(answer(terminal, kPasswordQuestion, "\r"));
  ProcessResult result = init->wait();
  ASSERT_EQ(result.exitCode, 0) << result.err << stripAnsi(result.out);
  auto [lines, nextSteps] = splitAfterForm(result.out);
  // The owner stayed unchecked, so the record names the other account alone.
  ASSERT_EQ(lines.size(), 12u) << stripAnsi(result.out);
  EXPECT_EQ(lines[8], "    \"" + did(1) + "\"");
  EXPECT_EQ(lines[10], "  \"serviceDid\": \"did:web:oxel.example.com\"");
}

// Ctrl-C is tried at the first question and at the last, where all the other answers are already
// in; in neither case may a key have been printed.
TEST_F(InitTest, CtrlCEndsTheCommandBeforeAnyKeyAndRestoresTheTerminal) {
  // The terminal's settings as stty prints them, before and after the command.
  const std::string script = "stty -g; \"$0\" init; status=$?; stty -g; exit $status";
  struct Case {
    std::vector<std::pair<std::string_view, std::string>> answers;  // before Ctrl-C
    std::string_view abortAt;
  };
  const Case cases[] = {
      {.answers = {}, .abortAt = kHandleQuestion},
      {.answers = {{kHandleQuestion, did(0) + "\r"},
                   {kDomainQuestion, "\r"},
                   {kOthersQuestion, "\r"},
                   {kConfirmQuestion, "\r"}},
       .abortAt = kPasswordQuestion},
  };
  for (const Case& c : cases) {
    // The script keeps init's exit status in a variable, because the second stty would overwrite
    // $?. Both stty runs print to the same terminal as the form, so their output is picked out of
    // result.out below.
    PtyProcess init({"/bin/sh", "-c", script, OXEL_BINARY},
                    PtyProcessOptions{.env = sandboxEnv(sandbox()), .stderrToPipe = true});
    Pty& terminal = init.terminal();
    for (const auto& [question, keys] : c.answers) ASSERT_TRUE(answer(terminal, question, keys));
    ASSERT_TRUE(answer(terminal, c.abortAt, "\x03"));
    ProcessResult result = init.wait();
    EXPECT_EQ(result.exitCode, 1) << c.abortAt;
    EXPECT_EQ(result.err, "oxel: user aborted\n");
    std::string shown = stripAnsi(result.out);
    // No setting name may appear, so neither the owner line nor the key line was printed.
    EXPECT_THAT(shown, Not(HasSubstr("OXEL_")));

    // stty -g prints its state as hexadecimal fields joined by colons. Asking for at least 21
    // fields keeps a DID or other text with a few colons from matching.
    const std::regex sttySettings("[0-9a-f]+(:[0-9a-f]+){20,}");
    std::vector<std::string> settings;
    for (auto it = std::sregex_iterator(shown.begin(), shown.end(), sttySettings); it != std::sregex_iterator(); ++it) {
      settings.push_back(it->str());
    }
    // One match from before the command and one from after it; with any other count the comparison
    // below would mean nothing.
    ASSERT_EQ(settings.size(), 2u) << shown;
    EXPECT_EQ(settings[0], settings[1]) << "the terminal was left changed";
  }
}

// An owner or key file given on the command line is checked before the form starts, so the user
// does not answer questions for a run that cannot succeed.
TEST_F(InitTest, OwnerRefusedAtATerminalBeforeAnyQuestion) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string unknown = "did:plc:aaaaaaaaaaaaaaaaaaaaaaaa";
  // Compared as prefixes: a text that ends in "\n" fixes the end of its line, while the unresolved
  // DID leaves it open.
  const Case cases[] = {
      {.args = {"init", did(0), did(1)}, .err = "oxel: usage: oxel init [HANDLE|DID]\n"},
      {.args = {"init", unknown}, .err = "oxel: resolving " + unknown + ": DID not found"},
      {.args = {"init", "--key-file", "/nonexistent/server.env", did(0)},
       .err = "oxel: --key-file \"/nonexistent/server.env\": open: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    auto init = runAtTerminal(c.args);
    // No keys are sent, so the command has to end by itself.
    ProcessResult result = init->wait();
    EXPECT_EQ(result.exitCode, 1) << c.err;
    EXPECT_THAT(result.err, StartsWith(c.err));
    // Not a single character of the form may have been drawn on the terminal.
    EXPECT_EQ(stripAnsi(result.out), "") << c.err;
  }
}

}  // namespace
}  // namespace oxel::testing
