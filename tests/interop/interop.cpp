/*
 * Gives the interop tests their common ground: running the binary with the stack's settings,
 * searching its output for secrets and counting the PDS calls a test causes. SetUp() takes a
 * snapshot of the PDS counters and pdsCallsSinceStart() subtracts it later, so a fixture with its
 * own SetUp() must call this one first.
 */
#include "interop.h"

#include <regex>
#include <string_view>

namespace oxel::testing {
namespace {

// Compact JWS: base64url JSON header and payload, both starting with '{"'.
const std::regex kTokenShape(R"(eyJ[A-Za-z0-9_-]+\.eyJ[A-Za-z0-9_-]+)");

// Returns the kind of secret found, or an empty string for none. Empty secrets are skipped because
// find("") matches any text.
std::string leakIn(const std::string& stream, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (!secret.empty() && stream.find(secret) != std::string::npos) return "a password";
  }
  if (std::regex_search(stream, kTokenShape)) return "a token";
  return {};
}

}  // namespace

::testing::AssertionResult keptSecrets(const ProcessResult& result, const InteropStack& stack) {
  std::vector<std::string> secrets = stack.secrets();
  for (const auto& [name, stream] : {std::pair{"standard output", &result.out}, {"standard error", &result.err}}) {
    if (std::string leak = leakIn(*stream, secrets); !leak.empty()) {
      return ::testing::AssertionFailure() << leak << " appeared on " << name;
    }
  }
  return ::testing::AssertionSuccess();
}

// "a\nb\n\n" gives "b"; a text of newlines alone, or an empty one, gives "".
std::string lastLine(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  std::size_t newline = rest.rfind('\n');
  return std::string(newline == std::string_view::npos ? rest : rest.substr(newline + 1));
}

void InteropTest::SetUp() {
  auto calls = stack().pdsCalls();
  ASSERT_TRUE(calls.has_value()) << calls.error().text();
  callsAtStart_ = std::move(*calls);
}

ProcessResult InteropTest::run(const std::vector<std::string>& args, const std::string& user,
                               const std::string& password, ProcessOptions options) {
  // try_emplace leaves a variable alone if the caller has set it, even to std::nullopt, so
  // options.env wins over the stack's settings.
  for (auto& [name, value] : stack().env(user, password)) options.env.try_emplace(name, value);
  if (options.workDir.empty()) options.workDir = files_.path();
  ProcessResult result = runOxel(args, options);
  EXPECT_TRUE(keptSecrets(result, stack())) << "stdout:\n" << result.out << "stderr:\n" << result.err;
  return result;
}

ProcessResult InteropTest::runAsAlice(const std::vector<std::string>& args, ProcessOptions options) {
  const InteropAccount& alice = stack().account("alice");
  return run(args, alice.did, alice.appPassword, std::move(options));
}

std::map<std::string, int> InteropTest::pdsCallsSinceStart() {
  auto calls = stack().pdsCalls();
  EXPECT_TRUE(calls.has_value()) << calls.error().text();
  std::map<std::string, int> since;
  if (!calls) return since;
  for (const auto& [name, count] : *calls) {
    auto before = callsAtStart_.find(name);
    // A method at 5 when the test began and at 7 now gives 2; one missing from the snapshot counts
    // from 0. Unchanged methods are left out of the map.
    int delta = count - (before == callsAtStart_.end() ? 0 : before->second);
    if (delta != 0) since[name] = delta;
  }
  return since;
}

}  // namespace oxel::testing
