#include "cli/dispatch.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "base/io.h"
#include "base/quote.h"
#include "base/version.h"
#include "cli/cid.h"
#include "cli/delete.h"
#include "cli/init.h"
#include "cli/pin.h"
#include "cli/upload.h"

namespace oxel {
namespace {

constexpr std::string_view kUsage = R"(oxel is a client for an oxel instance.

Usage:
  oxel upload [--mime-type TYPE] [--tag TAG]... FILE
  oxel upload --batch FILE|-
  oxel cid FILE|-...
  oxel cid --batch FILE|-
  oxel pin FILE|-
  oxel delete CID
  oxel init [HANDLE|DID]
  oxel --version

Common flags (each also settable by the environment variable in parens):
  --domain DOMAIN  the instance's bare domain, e.g.            (OXEL_DOMAIN)
                   oxel.example.com; fills --server and --aud
                   wherever they're not already set
  --server URL     the instance's base URL,                    (OXEL_SERVER)
                   e.g. https://oxel.example.com
  --user HANDLE    your atproto handle or DID                  (OXEL_USER)
  --aud DID        the instance's service DID: the serviceDid  (OXEL_AUD)
                   field of its dev.oxel.server record
  --retry N        try a call again, up to N more times, after  (OXEL_RETRY)
                   a passing failure (connection refused, reset
                   or idle; HTTP 408, 429, 500, 502, 503, 504)
  --idle-timeout DURATION
                   fail a request that sends and receives    (OXEL_IDLE_TIMEOUT)
                   nothing for this long, e.g. 60s; for CI,
                   --retry 3 --idle-timeout 60s rides out a
                   busy instance or a flaky link

upload-only flags:
  --mime-type TYPE  override the detected Content-Type
  --tag TAG         attach a tag to the upload; repeat it for more tags; the
                    server enforces the limits (see dev.oxel.repo.uploadFile)
  --batch FILE|-    upload many files from a JSON-lines manifest (a path, or -
                    for stdin), each line {"file": ..., "mimeType": ...,
                    "tags": [...]}; each file's reference is printed as its own
                    line of JSON, in manifest order. The whole batch uses one
                    login instead of one per file, which keeps a multi-file
                    release under a PDS's login rate limit.
  --jobs N          with --batch: up to N entries in flight at once (1 to   (OXEL_JOBS)
                    64, default 1); records still come out in manifest
                    order, and over a distant link 8 jobs upload several
                    times as many files a second as one
  --dry-run         open, measure, hash and type every file (of the batch),
                    log in and mint one upload token, and upload nothing: one
                    line {"file", "cid", "size", "mimeType", "tags"} per file,
                    every problem reported with its entry and line
  --skip-recorded REFS  with --batch: leave out every entry whose CID and
                    size a record in REFS (records as upload prints them)
                    holds for this instance; neither sent nor printed

cid:
  oxel cid FILE|-... prints the CID an instance gives each file, as
  "CID  NAME" lines; --batch FILE|- does so for every file of a manifest. It
  needs no settings and never touches the network.

The app password is read from OXEL_APP_PASSWORD, or from the file that
OXEL_APP_PASSWORD_FILE names, never from a flag: the argument list is visible
to every other process on the machine. It is never printed, logged or
persisted.

init:
  oxel init [HANDLE|DID] prints the two OXEL_* environment variables a new
  instance needs, OXEL_OWNER_DID and OXEL_IDENTITY_KEY (see "Configuration" in
  the README). For this it never talks to an instance: the handle or DID is
  only resolved through atproto identity resolution, and it takes none of the
  common flags.

  At a real terminal it goes further: it prompts for a handle if none is
  named, and after printing the variables offers to write the dev.oxel.server
  record too, given the account password or an app password. Pressing enter
  instead prints the record rather than writing it, and a wrong password does
  the same rather than failing outright. Piped or scripted (no terminal
  attached, as in CI) it behaves as before: an argument is required and only
  the variables are printed.

Examples:
  oxel upload ./photo.jpg > photo.oxel.json
  oxel upload --tag oxel --tag v0.1.0 --tag nanopi-zero2 ./sdcard.img > sdcard.oxel.json
  oxel upload --batch release.jsonl > refs.jsonl
  oxel upload --batch release.jsonl --jobs 8 > refs.jsonl
  oxel upload --batch release.jsonl --skip-recorded refs.jsonl >> refs.jsonl
  oxel upload --dry-run --batch release.jsonl
  oxel cid dist/*
  oxel pin photo.oxel.json
  oxel pin - < photo.oxel.json
  oxel delete bafkrei...
  oxel init
  oxel init alice.example.com > server.env
)";

struct Command {
  std::string_view word;
  CommandFunction function;
};

// The command words, matched exactly (case-sensitive, whole word).
constexpr std::array kCommands{
    Command{"upload", cmdUpload}, Command{"pin", cmdPin}, Command{"delete", cmdDelete},
    Command{"init", cmdInit},     Command{"cid", cmdCid},
};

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
  if (isHelpWord(word)) return writeAll(env.out, kUsage);
  if (isVersionWord(word)) return writeAll(env.out, fmt::format("oxel {}\n", oxelVersion()));
  CommandFunction command = findCommand(word);
  if (command == nullptr) {
    return fail(fmt::format("unknown command {}; want upload, pin, delete, init, or cid", quote(word)));
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  return command(env, rest);
}

}  // namespace oxel
