#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "sandbox.h"

namespace oxel::testing {

// The settings the binary needs to reach a sandbox: its OXEL_* variables and
// OXEL_PLC_URL, so that logging in by DID stays on loopback.
std::map<std::string, std::optional<std::string>> sandboxEnv(const Sandbox& sandbox);

// The lines of a program's output, each without its newline; a last line
// that has none is left out, as a line still being written would be.
std::vector<std::string> outputLines(const std::string& text);

// Bytes that differ from one position to the next, so that a body resent
// from anywhere but its first byte cannot pass for the original.
std::string patterned(std::size_t size);

// A loopback port that nothing listens on: taken from the kernel and given
// back at once, so a connection to it is refused.
int closedLoopbackPort();

// Options that set (or, with std::nullopt, remove) these variables.
ProcessOptions withEnv(std::map<std::string, std::optional<std::string>> env);

// Whether a run kept its secrets: neither the app password of any sandbox
// account nor any token (an exact one the client sent, or anything shaped
// like one, which covers tokens it received but never sent) appears on either
// stream. A failing run must also have left standard output empty.
::testing::AssertionResult ranCleanly(const ProcessResult& result, Sandbox& sandbox);

// Runs the binary against the sandbox for a command that stops at the first of
// several entries to fail: the results before it stay on standard output, so
// only the secrets are checked, not an empty standard output.
ProcessResult runStoppingPartway(Sandbox& sandbox, const std::vector<std::string>& args, ProcessOptions options = {});

// An end-to-end test of the built binary against a fresh in-process sandbox.
class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // What the fixture's sandbox is started with; a fixture that needs another
  // sandbox, such as one with rate limits, says so here.
  virtual SandboxOptions sandboxOptions() const { return {}; }

  Sandbox& sandbox() { return *sandbox_; }

  // Runs the binary with the sandbox's settings; `options.env` goes on top of
  // them (std::nullopt removes one). Every run is checked with ranCleanly.
  ProcessResult run(const std::vector<std::string>& args, ProcessOptions options = {});

  // Like run, with standard output going to the file at `path` instead
  // (such as /dev/full, where every write fails).
  ProcessResult runWithStdout(const std::string& path, const std::vector<std::string>& args,
                              ProcessOptions options = {});

  // Like run, but sends SIGINT once `ready` holds (polled), as a user would
  // press ^C while the command waits, and then calls `afterSignal` (if any).
  // With `partway`, results printed before the interrupt may stay on
  // standard output (as runStoppingPartway allows).
  ProcessResult runInterrupted(const std::vector<std::string>& args, const std::function<bool()>& ready,
                               const std::function<void()>& afterSignal = {}, ProcessOptions options = {},
                               bool partway = false);

  // A file in the test's own temporary directory.
  std::string writeFile(const std::string& name, const std::string& content) { return files_.write(name, content); }

 private:
  std::unique_ptr<Sandbox> sandbox_;
  TempDir files_;
};

}  // namespace oxel::testing
