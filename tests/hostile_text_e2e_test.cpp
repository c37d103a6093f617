// Text that servers, DID documents, manifests and file names put in front of
// the user: every place that prints such text writes its control characters
// as escapes, so none of it can retitle or recolour the terminal or forge a
// line of its own, while ordinary text reads as it always did.

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e.h"
#include "nsids.h"
#include "pty.h"

namespace oxel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using namespace testing::nsid;

// A hostile text, what the terminal must get instead, and (when the text can
// travel in JSON at all) how a JSON printout carries it.
struct Hostile {
  const char* name;
  std::string text;
  std::string escaped;
  std::string inJson;  // empty: not valid UTF-8, so no JSON answer can hold it
};

const std::vector<Hostile>& hostileTexts() {
  static const std::vector<Hostile> texts = {
      {.name = "retitles the terminal",
       .text = "\x1b]0;owned\x07",
       .escaped = R"(\x1b]0;owned\a)",
       .inJson = R"(\u001b]0;owned\u0007)"},
      {.name = "clears and recolours",
       .text = "\x1b[2J\x1b[31mred",
       .escaped = R"(\x1b[2J\x1b[31mred)",
       .inJson = R"(\u001b[2J\u001b[31mred)"},
      {.name = "forges a line",
       .text = "one\r\noxel: forged",
       .escaped = R"(one\r\noxel: forged)",
       .inJson = R"(one\r\noxel: forged)"},
      {.name = "C1 control sequence introducer",
       .text = "\xc2\x9b"
               "31m c1",
       .escaped = R"(\u009b31m c1)",
       .inJson = R"(\u009b31m c1)"},
      {.name = "DEL", .text = "rub\x7fout", .escaped = R"(rub\x7fout)", .inJson = R"(rub\u007fout)"},
      {.name = "bytes that are not UTF-8",
       .text = "bad\xff\x9b"
               "2J",
       .escaped = R"(bad\xff\x9b2J)",
       .inJson = ""},
  };
  return texts;
}

// Ordinary text on its way through the same places: it must come out as it went in.
const Hostile kOrdinary{.name = "ordinary",
                        .text = R"(Not "found" \ héllo — 日本)",
                        .escaped = R"(Not "found" \ héllo — 日本)",
                        .inJson = R"(Not \"found\" \\ héllo — 日本)"};

class HostileTextE2e : public E2eTest {
 protected:
  std::string reference() { return writeFile("ref.json", R"({"cid":{"$link":"bafkreiaaa"}})"); }
};

// One place that prints outside text: how to put `text` there, the command,
// and what it must write given the hostile text.
struct Place {
  const char* name;
  bool needsJson;
  std::function<std::vector<std::string>(const Hostile&)> arrange;  // returns the arguments
  std::function<std::string(const Hostile&)> err;
  std::function<std::string(const Hostile&)> out;
};

TEST_F(HostileTextE2e, EveryPlaceEscapesControlCharacters) {
  const std::string missing = writeFile("placeholder", "") + "-gone/";
  const auto nothing = [](const Hostile&) { return std::string(); };
  const Place places[] = {
      {.name = "instance error message",
       .needsJson = true,
       .arrange =
           [this](const Hostile& h) {
             sandbox().instance().answerOnce(kPin, CannedAnswer::xrpcError(400, "InvalidRequest", h.text));
             return std::vector<std::string>{"pin", reference()};
           },
       .err = [](const Hostile& h) { return "oxel: InvalidRequest: " + h.escaped + "\n"; },
       .out = nothing},
      {.name = "instance error name",
       .needsJson = true,
       .arrange =
           [this](const Hostile& h) {
             sandbox().instance().answerOnce(kDelete, CannedAnswer::xrpcError(400, h.text, "no such file"));
             return std::vector<std::string>{"delete", "bafkreiaaa"};
           },
       .err = [](const Hostile& h) { return "oxel: " + h.escaped + ": no such file\n"; },
       .out = nothing},
      {.name = "PDS refusing the login",
       .needsJson = true,
       .arrange =
           [this](const Hostile& h) {
             sandbox().pds().answerOnce(kLogin, CannedAnswer::xrpcError(401, "AuthenticationRequired", h.text));
             return std::vector<std::string>{"pin", reference()};
           },
       .err = [](const Hostile& h) { return "oxel: AuthenticationRequired: " + h.escaped + "\n"; },
       .out = nothing},
      {.name = "pin status printed as JSON",
       .needsJson = true,
       .arrange =
           [this](const Hostile& h) {
             sandbox().instance().answerOnce(kPin, CannedAnswer::json(200, {{"state", h.text}, {"lastError", h.text}}));
             return std::vector<std::string>{"pin", reference()};
           },
       .err = nothing,
       .out =
           [](const Hostile& h) {
             return fmt::format("{{\n  \"state\": \"{}\",\n  \"lastError\": \"{}\"\n}}\n", h.inJson, h.inJson);
           }},
      {.name = "file named on the command line",
       .needsJson = false,
       .arrange = [&](const Hostile& h) { return std::vector<std::string>{"upload", missing + h.text}; },
       .err =
           [&](const Hostile& h) {
             return fmt::format("oxel: open {}{}: no such file or directory\n", missing, h.escaped);
           },
       .out = nothing},
      {.name = "file named by a batch manifest",
       .needsJson = true,
       .arrange =
           [&](const Hostile& h) {
             const std::string manifest = nlohmann::json{{"file", missing + h.text}}.dump() + "\n";
             return std::vector<std::string>{"upload", "--batch", writeFile("manifest.jsonl", manifest)};
           },
       .err =
           [&](const Hostile& h) {
             return fmt::format("oxel: upload: {}{}: open {}{}: no such file or directory\n", missing, h.escaped,
                                missing, h.escaped);
           },
       .out = nothing},
  };
  std::vector<Hostile> texts = hostileTexts();
  texts.push_back(kOrdinary);
  for (const Place& place : places) {
    for (const Hostile& h : texts) {
      if (place.needsJson && h.inJson.empty()) continue;
      SCOPED_TRACE(fmt::format("{}: {}", place.name, h.name));
      sandbox().pds().clearProgramming();
      sandbox().instance().clearProgramming();
      const std::vector<std::string> args = place.arrange(h);
      ProcessResult r = run(args);
      const std::string err = place.err(h);
      EXPECT_EQ(r.exitCode, err.empty() ? 0 : 1);
      // A hint line may follow the error line; it is escaped like the rest.
      const std::size_t hint = r.err.find("\nhint: ");
      EXPECT_EQ(hint == std::string::npos ? r.err : r.err.substr(0, hint + 1), err);
      EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
      EXPECT_EQ(r.out, place.out(h));
    }
  }
}

// The notice about an inactive account quotes the status the PDS sent, in
// the form every message quotes with.
TEST_F(HostileTextE2e, InactiveAccountNoticeQuotesTheStatus) {
  for (const Hostile& h : hostileTexts()) {
    if (h.inJson.empty()) continue;
    SCOPED_TRACE(h.name);
    const Account account = sandbox().addAccount({.active = false, .status = h.text});
    sandbox().instance().answerOnce(kPin, CannedAnswer::json(200, {{"state", "pinned"}}));
    ProcessResult r =
        run({"pin", reference()}, withEnv({{"OXEL_USER", account.did}, {"OXEL_APP_PASSWORD", account.password}}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::regex notice(
        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} INFO password login to inactive account "
        "status=(.*) username=(.*)\n");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(r.err, parts, notice)) << r.err;
    EXPECT_EQ(parts[1].str(), "\"" + h.escaped + "\"");
    EXPECT_EQ(parts[2].str(), account.did);
  }
}

// A DID document's service endpoint is checked before any request, so a
// hostile one is refused without a trace of its text on the terminal.
TEST_F(HostileTextE2e, DidDocumentEndpointNeverReachesTheTerminal) {
  const std::string did = sandbox().user().did;
  for (const Hostile& h : hostileTexts()) {
    if (h.inJson.empty()) continue;
    SCOPED_TRACE(h.name);
    nlohmann::json document = *sandbox().document(did);
    document["service"][0]["serviceEndpoint"] = "http://127.0.0.1:1/" + h.text;
    sandbox().replaceDocument(did, document);
    ProcessResult r = run({"pin", reference()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "oxel: logging in as " + did + ": account does not have PDS registered\n");
  }
}

// What init prints at the end of an interactive run comes from the PDS.
TEST_F(HostileTextE2e, InitAtATerminalEscapesWhatThePdsSays) {
  std::string text, escaped;
  for (const Hostile& h : hostileTexts()) {
    if (h.inJson.empty()) continue;
    text += h.text + " ";
    escaped += h.escaped + " ";
  }
  struct Case {
    CannedAnswer answer;
    std::string line;
  };
  const Case cases[] = {
      {.answer = CannedAnswer::json(200, {{"uri", text}, {"cid", "bafyreiaaa"}}), .line = "Wrote " + escaped},
      {.answer = CannedAnswer::xrpcError(400, "InvalidSwap", text),
       .line =
           "Couldn't write the record (InvalidSwap: " + escaped + ") — here's the record to create yourself instead:"},
  };
  const std::string did = sandbox().user().did;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    sandbox().pds().clearProgramming();
    sandbox().pds().answerAlways(kPutRecord, c.answer);
    std::map<std::string, std::optional<std::string>> env = sandboxEnv(sandbox());
    env["NO_COLOR"] = "1";
    PtyProcess init(oxelCommand({"init", did}), PtyProcessOptions{.env = env, .stderrToPipe = true});
    Pty& terminal = init.terminal();
    for (std::string_view question : {"What domain will this server be reachable at?",
                                      "Which other atproto accounts should be able to upload to this server?",
                                      "Confirm which accounts can upload to this server"}) {
      ASSERT_TRUE(terminal.waitFor(question));
      terminal.send("\r");
    }
    ASSERT_TRUE(terminal.waitFor("(or an app password)."));
    terminal.send(sandbox().user().password + "\r");
    ProcessResult r = init.wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The terminal turns each newline into CR LF.
    EXPECT_THAT(r.out, HasSubstr("\r\n" + c.line + "\r\n"));
    EXPECT_THAT(r.out, Not(HasSubstr(text)));
  }
}

}  // namespace
}  // namespace oxel::testing
