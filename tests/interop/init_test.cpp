/*
 * Runs the `init` command on a pseudo-terminal, types the answers to its form, and compares what
 * it prints with what the PDS received. The fixture's helper plays the whole dialogue and returns
 * the output stripped of terminal codes. One test gives a valid password and reads the written
 * record back; the other is refused, and expects the record on screen and no write. Both runs exit
 * with 0.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "interop.h"
#include "pty.h"

namespace oxel::testing {
namespace {

constexpr const char* kRecordAddress = R"(at://(did:[a-z0-9:]+)/dev\.oxel\.server/([1-9A-HJ-NP-Za-km-z]{52}))";

class InteropInit : public InteropTest {
 protected:
  // Runs `oxel init alice.test` at a terminal and answers the form: the
  // domain oxel.test, wes.test as the other account, both confirmed, and
  // `password` for writing the record, then each of `again` when the form
  // asks for the password once more.
  ProcessResult answerForm(const std::string& password, const std::vector<std::string>& again = {}) {
    PtyProcessOptions options;
    Env settings = stack().env("", "");
    for (const char* name : {"OXEL_PLC_URL", "SSL_CERT_FILE"}) options.env[name] = settings[name];
    options.env["NO_COLOR"] = "1";
    // Keeps stderr apart from the terminal's output, so `out` holds what the user sees in the
    // form.
    options.stderrToPipe = true;
    PtyProcess init(oxelCommand({"init", stack().account("alice").handle}), options);
    Pty& terminal = init.terminal();
    // The order must match the form's, as each question is awaited in turn. The empty answer sends
    // a bare return.
    const std::pair<const char*, std::string> answers[] = {
        {"What domain will this server be reachable at?", "oxel.test"},
        {"Which other atproto accounts", "wes.test"},
        {"Confirm which accounts", ""},
        {"enter your account password", password},
    };
    for (const auto& [question, answer] : answers) {
      EXPECT_TRUE(terminal.waitFor(question));
      // Enter reaches a terminal program as a carriage return.
      terminal.send(answer + "\r");
    }
    for (const std::string& answer : again) {
      EXPECT_TRUE(terminal.waitFor("tries left"));
      terminal.send(answer + "\r");
    }
    ProcessResult result = init.wait();
    // Comes before stripAnsi, so the secrets check sees the output as the terminal got it.
    EXPECT_TRUE(keptSecrets(result, stack())) << result.out;
    result.out = stripAnsi(result.out);
    return result;
  }
};

TEST_F(InteropInit, WritesTheServerRecordThroughThePds) {
  const InteropAccount& alice = stack().account("alice");
  ProcessResult result = answerForm(alice.appPassword);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;

  std::smatch written;
  ASSERT_TRUE(std::regex_search(result.out, written, std::regex(std::string("Wrote ") + kRecordAddress))) << result.out;
  EXPECT_EQ(written[1].str(), alice.did);
  auto record = stack().pdsQuery("com.atproto.repo.getRecord",
                                 {{"repo", alice.did}, {"collection", "dev.oxel.server"}, {"rkey", written[2].str()}});
  ASSERT_TRUE(record.has_value()) << record.error().text();
  // Compared as a whole, so an extra member or swapped accounts would fail.
  nlohmann::json expected = {{"$type", "dev.oxel.server"},
                             {"accounts", {alice.did, stack().account("wes").did}},
                             {"serviceDid", "did:web:oxel.test"}};
  EXPECT_EQ(record->value("value", nlohmann::json()), expected);
  EXPECT_EQ(pdsCallsSinceStart()["com.atproto.repo.putRecord"], 1);
}

// A refused password is asked for again; enter alone then prints the record.
TEST_F(InteropInit, WrongPasswordPrintsThePdsRefusalAndTheRecord) {
  ProcessResult result = answerForm("not-the-password", {""});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Couldn't log in (AuthenticationRequired: Invalid identifier or password)"),
            std::string::npos)
      << result.out;
  // The newline in front and the line end behind require the address to stand alone on its line; a
  // terminal usually turns \n into \r\n.
  EXPECT_TRUE(std::regex_search(result.out, std::regex(std::string("\n") + kRecordAddress + "\r?\n")));
  EXPECT_EQ(pdsCallsSinceStart().count("com.atproto.repo.putRecord"), 0u);
}

}  // namespace
}  // namespace oxel::testing
