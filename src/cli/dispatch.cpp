/*
 * Routes an invocation by its first argument. Help and version words are answered on standard
 * output, a known command word is looked up in a fixed table and its function called with the
 * remaining arguments, and anything else becomes an error value. The command's own status is
 * returned unchanged.
 */
#include "cli/dispatch.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "base/io.h"
#include "base/quote.h"
#include "base/version.h"
#include "cli/cid.h"
#include "cli/delete.h"
#include "cli/help.h"
#include "cli/init.h"
#include "cli/pin.h"
#include "cli/upload.h"

namespace oxel {
namespace {

struct Command {
  std::string_view word;
  CommandFunction function;
};

// The command words, matched exactly (case-sensitive, whole word).
constexpr std::array kCommands{
    Command{"upload", cmdUpload}, Command{"pin", cmdPin}, Command{"delete", cmdDelete},
    Command{"init", cmdInit},     Command{"cid", cmdCid},
};

// Gives null for an unknown word, which the caller must test before calling; "Pin" is unknown, as
// case counts.
CommandFunction findCommand(std::string_view word) {
  for (const Command& command : kCommands) {
    if (command.word == word) return command.function;
  }
  return nullptr;
}

bool isHelpWord(std::string_view word) {
  return word == "-h" || word == "help" || word == "--help";
}

bool isVersionWord(std::string_view word) {
  return word == "-v" || word == "version" || word == "--version";
}

}  // namespace

Status run(const CommandEnv& env, const std::vector<std::string>& args) {
  if (args.empty()) {
    // The usage is a hint on the way to the real error; that error is what must reach the user.
    static_cast<void>(writeAll(env.err, kUsage));
    return fail("no command given");
  }
  const std::string& word = args.front();
  // Only the first word is looked at, so "oxel --help upload" prints the general usage, while
  // "oxel upload --help" leaves the flag to the command.
  if (isHelpWord(word)) return writeAll(env.context, env.out, kUsage);
  if (isVersionWord(word)) return writeAll(env.context, env.out, fmt::format("oxel {}\n", oxelVersion()));
  CommandFunction command = findCommand(word);
  if (command == nullptr) {
    Error unknown(fmt::format("unknown command {}; want upload, pin, delete, or init", quote(word)));
    unknown.setHint("oxel cid FILE... prints the content IDs of files; \"oxel --help\" lists every command");
    return fail(std::move(unknown));
  }
  // Drops the command's word, as CommandFunction expects; for "oxel pin" alone the list is empty.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  return command(env, rest);
}

}  // namespace oxel
