// The flag parser, as the upload command sets it up: the common settings, a
// plain string flag and the repeatable --tag. The input is an argument list,
// one argument per line.
//
// Beside not crashing: the positional arguments are a tail of the input; a
// failure has written its message and the help; and what a successful parse
// took in, written back as "-name=value" flags followed by "--", parses to the
// same values and arguments.

#include <algorithm>

#include "base/environment.h"
#include "base/quote.h"
#include "cli/config.h"
#include "cli/flags.h"
#include "cli/upload_flags.h"
#include "fuzz_support.h"

namespace oxel::fuzz {
namespace {

struct Parsed {
  Config config;
  std::string mime;
  TagFlags tags;
  Result<std::vector<std::string>> positional;
  std::string errors;
};

// Parses into `out`; the flag set only lives as long as the parse.
void parseInto(const std::vector<std::string>& args, Parsed& out) {
  MemoryStream err;
  FlagSet flags = newFlagSet("upload", err.file());
  // No variables: the defaults must not depend on the environment the fuzzer runs in.
  registerCommonFlags(flags, out.config, Environment(Environment::Variables{}));
  flags.stringFlag("mime", out.mime, "Content-Type to send");
  flags.valueFlag("tag", out.tags, "tag to attach; repeatable");
  out.positional = flags.parse(args);
  out.errors = err.text();
  if (!out.positional) {
    const Error& error = out.positional.error();
    require(err.text().ends_with(flags.help()), "a failed parse shows the help last");
    if (error.kind() != &kHelpRequested) {
      // Shown escaped: an argument may hold anything.
      require(out.errors.starts_with(escapeControls(error.text()) + "\n"), "a failed parse shows its message first");
    }
  }
}

std::vector<std::string> writeBack(const Parsed& parsed) {
  std::vector<std::string> args = {
      "-server=" + parsed.config.server,  "--user=" + parsed.config.user, "-aud=" + parsed.config.aud,
      "--domain=" + parsed.config.domain, "-mime=" + parsed.mime,
  };
  for (const std::string& tag : parsed.tags.tags()) args.push_back("-tag=" + tag);
  args.emplace_back("--");
  args.insert(args.end(), parsed.positional->begin(), parsed.positional->end());
  return args;
}

}  // namespace
}  // namespace oxel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oxel::fuzz;
  std::vector<std::string> args = splitLines(asText(data, size));
  Parsed first;
  parseInto(args, first);
  if (!first.positional) return 0;
  const std::vector<std::string>& positional = *first.positional;
  require(positional.size() <= args.size() && std::equal(positional.rbegin(), positional.rend(), args.rbegin()),
          "positional arguments are the tail of the arguments");
  require(first.errors.empty(), "a successful parse writes nothing");

  Parsed again;
  parseInto(writeBack(first), again);
  require(again.positional.has_value() && *again.positional == positional, "written-back flags keep the arguments");
  require(again.config.server == first.config.server && again.config.user == first.config.user &&
              again.config.aud == first.config.aud && again.config.domain == first.config.domain &&
              again.mime == first.mime && again.tags.tags() == first.tags.tags(),
          "written-back flags keep their values");
  return 0;
}
