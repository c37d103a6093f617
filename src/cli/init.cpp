#include "cli/init.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "atproto/identity.h"
#include "atproto/session.h"
#include "atproto/syntax.h"
#include "base/io.h"
#include "base/quote.h"
#include "cli/flags.h"
#include "cli/help.h"
#include "cli/hints.h"
#include "cli/instance_caller.h"
#include "cli/key_file.h"
#include "cli/report.h"
#include "cli/setup_form.h"
#include "instance/keys.h"
#include "instance/server_record.h"

namespace oxel {
namespace {

constexpr std::string_view kShortUsage = "usage: oxel init [HANDLE|DID]";
constexpr std::string_view kLongUsage =
    "usage: oxel init HANDLE|DID (or run with no arguments in an interactive terminal to be prompted)";

// What the new instance is known by: its private key (a secret) and its peer ID.
struct InstanceIdentity {
  SecretText keyText;
  std::string peerId;
};

// Every step completes before anything is printed, so a failure never leaves
// half the settings on standard output. `given` is the key of --key-file;
// without one a new key is generated.
Result<InstanceIdentity> instanceIdentity(std::optional<IdentityKey> given) {
  if (!given) {
    Result<IdentityKey> key = IdentityKey::generate();
    if (!key) return fail(wrap("generating an identity key", key.error()));
    given.emplace(std::move(*key));
  }
  Result<SecretText> keyText = given->identityKeyText();
  if (!keyText) return fail(wrap("marshaling the identity key", keyText.error()));
  Result<std::string> peerId = given->peerIdText();
  if (!peerId) return fail(wrap("deriving the peer id", peerId.error()));
  return InstanceIdentity{std::move(*keyText), std::move(*peerId)};
}

// The key goes out in pieces so that no second, unwiped copy of it is made.
Status printSettings(const Context& context, std::FILE* out, const InitValues& values, const std::string& did,
                     const SecretText& keyText) {
  std::string head = fmt::format(
      "# oxel settings for {} (resolved from {}) — see README's \"Configuration\"\nOXEL_OWNER_DID={}\n"
      "OXEL_IDENTITY_KEY=",
      did, quote(values.owner), did);
  for (std::string_view piece : {std::string_view(head), keyText.view(), std::string_view("\n")}) {
    if (Status written = writeAll(context, out, piece); !written)
      return fail(wrap("writing the settings", written.error()));
  }
  return {};
}

// Closes the terminal the form was drawn on, after the command's outcome is
// settled: a failed close leaves nothing to report.
struct ClosesFile {
  void operator()(std::FILE* file) const { static_cast<void>(std::fclose(file)); }
};

// Where the form is drawn and the record step speaks: the first of standard
// output, standard error and the controlling terminal that is a terminal.
// A redirected standard output (`> server.env`) thus keeps the settings lines
// alone while the user still sees and answers the form.
struct FormTerminal {
  std::FILE* stream = nullptr;  // nullptr: no terminal to draw on
  std::unique_ptr<std::FILE, ClosesFile> owned;
};

FormTerminal findFormTerminal(const CommandEnv& env) {
  if (isTerminal(fileno(env.out))) return {env.out, nullptr};
  if (isTerminal(fileno(env.err))) return {env.err, nullptr};
  UniqueFd tty(::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (!tty.valid() || !isTerminal(tty.get())) return {};
  FormTerminal terminal;
  terminal.owned.reset(::fdopen(tty.get(), "w"));
  if (!terminal.owned) return {};
  static_cast<void>(tty.release());  // the stream owns the descriptor now
  terminal.stream = terminal.owned.get();
  return terminal;
}

// The login the form's password led to: its session, for writing the record,
// or the reason of the last refusal.
struct RecordLogin {
  std::unique_ptr<PdsSession> session;
  std::optional<Error> refusal;
};

Status askSetupQuestions(const CommandEnv& env, InitValues& values, RecordLogin& recordLogin, std::FILE* out) {
  HeldReporter held;
  auto checkPassword = [&](const std::string& owner, const std::string& password) -> Status {
    Result<std::unique_ptr<PdsSession>> pds =
        login(env.context, env.directory, env.http, retryWaitsOf(env), owner, password, held);
    recordLogin.session = pds ? std::move(*pds) : nullptr;
    recordLogin.refusal = pds ? std::nullopt : std::optional<Error>(pds.error());
    if (!pds) return fail(pds.error());
    return {};
  };
  Form form = newSetupForm(env.context, env.directory, values, checkPassword);
  static_cast<void>(std::fflush(out));  // a write error shows in what follows
  Status answered = runForm(form, env.context, env.environment, env.stdinFd, fileno(out));
  held.replayTo(env.reporter);
  if (answered || hasKind(answered.error(), kUserAborted)) return answered;
  return fail(wrap("reading your answers", answered.error()));
}

void say(std::FILE* out, std::string_view text) {
  static_cast<void>(writeAll(out, text));
}

void printInstead(std::FILE* out, std::string_view failure) {
  say(out, fmt::format("{} — here's the record to create yourself instead:\n", failure));
}

// What the user does next: start the instance, create the record when it was
// only printed, and point the clients at the instance.
std::string nextSteps(const InitValues& values, std::string_view ownerDid, std::string_view peerId, bool written) {
  std::string text = "\nNext steps:\n";
  text +=
      "  - Start the instance with OXEL_OWNER_DID and OXEL_IDENTITY_KEY in its\n"
      "    environment; keep the key secret.\n";
  if (!written) {
    text += fmt::format(
        "  - Create the record above in your repository with com.atproto.repo.putRecord:\n"
        "    repo {}, collection {},\n"
        "    record key {}, and the JSON above as the record.\n"
        "    Or run oxel init --key-file FILE again at a terminal, FILE holding the\n"
        "    settings above, to have it written.\n",
        ownerDid, kServerRecordType, peerId);
  }
  if (values.domain.empty()) {
    text +=
        "  - With no domain given, the record names no serviceDid. Once the instance\n"
        "    has a domain, clients reach it with OXEL_DOMAIN=DOMAIN (or\n"
        "    OXEL_SERVER=https://DOMAIN and OXEL_AUD=did:web:DOMAIN), and\n"
        "    oxel init --key-file FILE puts the domain into the record.\n";
  } else {
    text += fmt::format(
        "  - Clients reach it with OXEL_DOMAIN={0}, or with\n"
        "    OXEL_SERVER=https://{0} and OXEL_AUD=did:web:{0}.\n",
        values.domain);
  }
  return text + "  - man oxel tells more about init, the settings and the record.\n";
}

// Writes the record through the session the form's password opened, or
// prints it for the user to create when there is no password, the login was
// refused, or the write fails. Nothing here fails the command, which has
// already printed its settings; write errors are ignored for the same reason.
// Everything it says goes to `out`, the terminal the form was drawn on.
void writeOrPrintRecord(const CommandEnv& env, std::FILE* out, const InitValues& values, RecordLogin& recordLogin,
                        const std::string& ownerDid, std::string_view peerId) {
  std::string serviceDid = values.domain.empty() ? std::string() : "did:web:" + values.domain;
  const ServerRecordValue record = newServerRecord(values.accounts, std::move(serviceDid));
  const bool asked = !values.password.empty();
  std::optional<std::string> failure;
  if (asked && !recordLogin.session) {
    failure = fmt::format("Couldn't log in ({})",
                          recordLogin.refusal ? explainError(*recordLogin.refusal) : std::string("no login was made"));
  } else if (asked) {
    Result<PutRecordOutput> written =
        putServerRecord(env.context, recordLogin.session->client(), ownerDid, peerId, record);
    if (written) {
      say(out, fmt::format("Wrote {}\n", escapeControls(written->uri)));
      return say(out, nextSteps(values, ownerDid, peerId, true));
    }
    failure = fmt::format("Couldn't write the record ({})", explainError(written.error()));
  }
  if (failure) printInstead(out, *failure);
  say(out, serverRecordText(ownerDid, peerId, record));
  if (asked) say(out, "The record was not written.\n");
  say(out, nextSteps(values, ownerDid, peerId, false));
}

// Where a run starts from: the owner, and the key of --key-file.
struct InitStart {
  std::string owner;  // as typed, or read from the key file; empty: none yet
  // What names the key file when the owner was read from it, for its errors.
  std::string ownerSource;
  std::optional<IdentityKey> key;  // none: a new key is generated
  std::string keyFile;             // the path given to --key-file
};

Status resolveStartOwner(const CommandEnv& env, const InitStart& start, InitValues& values) {
  Result<ResolvedIdentity> ident = resolveOwner(env.context, env.directory, start.owner);
  if (!ident && !start.ownerSource.empty()) return fail(wrap(start.ownerSource, ident.error()));
  if (!ident) return fail(ident.error());
  values.ident = std::move(*ident);
  return {};
}

// The whole flow once the arguments are read. With a terminal to draw on
// (`formOut`, which may be the command's standard output or another stream),
// the run is interactive: the set-up form reads keys from standard input and
// draws on `formOut` first, and the server record is written or printed
// there at the end. Standard output receives the settings lines in either
// case.
Status runInit(const CommandEnv& env, InitStart start, std::FILE* formOut) {
  const bool interactive = formOut != nullptr;
  if (start.owner.empty() && !interactive) {
    if (start.key) {
      return fail(
          fmt::format("--key-file {} names no owner (no OXEL_OWNER_DID line): name it, as in "
                      "oxel init --key-file FILE HANDLE|DID",
                      quote(start.keyFile)));
    }
    return fail(std::string(kLongUsage));
  }
  InitValues values;
  values.owner = start.owner;
  if (!values.owner.empty()) {
    if (Status resolved = resolveStartOwner(env, start, values); !resolved) return resolved;
  }
  RecordLogin recordLogin;
  if (interactive) {
    if (Status answered = askSetupQuestions(env, values, recordLogin, formOut); !answered) return answered;
  }
  if (!values.ident) return fail("no owner resolved — this shouldn't happen");
  const std::string& ownerDid = values.ident->did;
  if (interactive && values.accounts.empty()) values.accounts = {ownerDid};

  Result<InstanceIdentity> instance = instanceIdentity(std::move(start.key));
  if (!instance) return fail(instance.error());
  if (Status printed = printSettings(env.context, env.out, values, ownerDid, instance->keyText); !printed)
    return printed;
  if (!interactive) return {};
  // Only the settings lines go to a redirected output, which can then be read
  // as an environment file; the rest goes to the form's terminal.
  static_cast<void>(writeAll(formOut, "\n"));
  writeOrPrintRecord(env, formOut, values, recordLogin, ownerDid, instance->peerId);
  return {};
}

// --key-file: given, even as an empty text, it names the file to read, so
// that `--key-file "$FILE"` with FILE unset fails instead of making a new key.
class KeyFileFlag : public FlagValue {
 public:
  Status set(std::string_view text) override {
    path = std::string(text);
    return {};
  }
  std::string text() const override { return path.value_or(""); }

  std::optional<std::string> path;
};

Result<InitStart> startFrom(const CommandEnv& env, const KeyFileFlag& keyFile, std::vector<std::string> rest) {
  InitStart start;
  if (!rest.empty()) start.owner = std::move(rest.front());
  if (!keyFile.path) return start;
  Result<KeyFile> read = readKeyFile(env.context, *keyFile.path, env.reporter);
  if (!read) return fail(read.error());
  start.key.emplace(std::move(read->key));
  start.keyFile = *keyFile.path;
  if (start.owner.empty() && !read->ownerDid.empty()) {
    start.owner = std::move(read->ownerDid);
    start.ownerSource = fmt::format("--key-file {}: OXEL_OWNER_DID", quote(start.keyFile));
  }
  return start;
}

}  // namespace

Status cmdInit(const CommandEnv& env, const std::vector<std::string>& args) {
  KeyFileFlag keyFile;
  FlagSet flags = newFlagSet("oxel init", env.err);
  flags.valueFlag("key-file", keyFile,
                  "use the OXEL_IDENTITY_KEY of this settings file (as oxel init wrote it) instead of a new key, and "
                  "its OXEL_OWNER_DID when no owner is named");
  flags.setGuide(initGuide());
  Result<std::vector<std::string>> rest = flags.parse(args);
  if (!rest) return silenceHelp(fail(rest.error()));
  if (rest->size() > 1) return fail(usageError(std::string(kShortUsage), *rest));
  Result<InitStart> start = startFrom(env, keyFile, std::move(*rest));
  if (!start) return fail(start.error());
  const std::string owner = start->owner;
  FormTerminal terminal = isRealTerminal() ? findFormTerminal(env) : FormTerminal{};
  return withHint(runInit(env, std::move(*start), terminal.stream), HintFacts{.user = owner});
}

}  // namespace oxel
