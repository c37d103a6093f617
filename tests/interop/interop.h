#pragma once

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process.h"
#include "stack.h"

namespace oxel::testing {

// Whether a run kept its secrets: no password of any account and nothing
// shaped like a token on either stream.
::testing::AssertionResult keptSecrets(const ProcessResult& result, const InteropStack& stack);

// The last non-empty line of a text, the one the user reads after a failure.
std::string lastLine(const std::string& text);

// A test of the built binary against the reference stack.
class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override;

  InteropStack& stack() { return interopStack(); }

  // Runs the binary as `user` with `password`; `options.env` goes on top.
  // Every run is checked with keptSecrets.
  ProcessResult run(const std::vector<std::string>& args, const std::string& user, const std::string& password,
                    ProcessOptions options = {});
  // As alice, by her DID, with her app password.
  ProcessResult runAsAlice(const std::vector<std::string>& args, ProcessOptions options = {});

  // How many calls of each method the PDS received since the test began.
  std::map<std::string, int> pdsCallsSinceStart();

  std::string writeFile(const std::string& name, const std::string& content) { return files_.write(name, content); }

 private:
  TempDir files_;
  std::map<std::string, int> callsAtStart_;
};

}  // namespace oxel::testing
