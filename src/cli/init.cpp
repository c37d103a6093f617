#include "cli/init.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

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
// half the settings on standard output.
Result<InstanceIdentity> newInstanceIdentity() {
  Result<IdentityKey> key = IdentityKey::generate();
  if (!key) return fail(wrap("generating an identity key", key.error()));
  Result<SecretText> keyText = key->identityKeyText();
  if (!keyText) return fail(wrap("marshaling the identity key", keyText.error()));
  Result<std::string> peerId = key->peerIdText();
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

Status askSetupQuestions(const CommandEnv& env, InitValues& values, std::FILE* out) {
  Form form = newSetupForm(env.context, env.directory, values);
  static_cast<void>(std::fflush(out));  // a write error shows in what follows
  Status answered = runForm(form, env.context, env.environment, env.stdinFd, fileno(out));
  if (answered || hasKind(answered.error(), kUserAborted)) return answered;
  return fail(wrap("reading your answers", answered.error()));
}

void printServerRecord(std::FILE* out, std::string_view ownerDid, std::string_view peerId,
                       const ServerRecordValue& record) {
  static_cast<void>(writeAll(out, serverRecordText(ownerDid, peerId, record)));
}

void printInstead(std::FILE* out, std::string_view failure) {
  static_cast<void>(writeAll(out, fmt::format("{} — here's the record to create yourself instead:\n", failure)));
}

// Writes the record through the owner's PDS with the password the form took,
// or prints it for the user to create when there is none or the login or the
// write fails. Nothing here fails the command, which has already printed its
// settings; write errors are ignored for the same reason. The login is given
// the owner as typed.
// Everything it says goes to `out`, the terminal the form was drawn on.
void writeOrPrintRecord(const CommandEnv& env, std::FILE* out, const InitValues& values, const std::string& ownerDid,
                        std::string_view peerId) {
  std::string serviceDid = values.domain.empty() ? std::string() : "did:web:" + values.domain;
  const ServerRecordValue record = newServerRecord(values.accounts, std::move(serviceDid));
  if (values.password.empty()) return printServerRecord(out, ownerDid, peerId, record);
  Result<std::unique_ptr<PdsSession>> pds =
      login(env.context, env.directory, env.http, retryWaitsOf(env), values.owner, values.password, env.reporter);
  if (!pds) {
    printInstead(out, fmt::format("Couldn't log in ({})", explainError(pds.error())));
    return printServerRecord(out, ownerDid, peerId, record);
  }
  Result<PutRecordOutput> written = putServerRecord(env.context, (*pds)->client(), ownerDid, peerId, record);
  if (!written) {
    printInstead(out, fmt::format("Couldn't write the record ({})", explainError(written.error())));
    return printServerRecord(out, ownerDid, peerId, record);
  }
  static_cast<void>(writeAll(out, fmt::format("Wrote {}\n", escapeControls(written->uri))));
}

// The whole flow once the arguments are read. `owner` is the owner text as
// typed, or empty. With a terminal to draw on (`formOut`, which may be the
// command's standard output or another stream), the run is interactive: the
// set-up form reads keys from standard input and draws on `formOut` first,
// and the server record is written or printed there at the end. Standard
// output receives the settings lines in either case.
Status runInit(const CommandEnv& env, std::string owner, std::FILE* formOut) {
  const bool interactive = formOut != nullptr;
  if (owner.empty() && !interactive) return fail(std::string(kLongUsage));
  InitValues values;
  values.owner = std::move(owner);
  if (!values.owner.empty()) {
    Result<ResolvedIdentity> ident = resolveOwner(env.context, env.directory, values.owner);
    if (!ident) return fail(ident.error());
    values.ident = std::move(*ident);
  }
  if (interactive) {
    Status answered = askSetupQuestions(env, values, formOut);
    if (!answered) return answered;
  }
  if (!values.ident) return fail("no owner resolved — this shouldn't happen");
  const std::string& ownerDid = values.ident->did;
  if (interactive && values.accounts.empty()) values.accounts = {ownerDid};

  Result<InstanceIdentity> instance = newInstanceIdentity();
  if (!instance) return fail(instance.error());
  if (Status printed = printSettings(env.context, env.out, values, ownerDid, instance->keyText); !printed)
    return printed;
  if (!interactive) return {};
  // Only the settings lines go to a redirected output, which can then be read
  // as an environment file; the rest goes to the form's terminal.
  static_cast<void>(writeAll(formOut, "\n"));
  writeOrPrintRecord(env, formOut, values, ownerDid, instance->peerId);
  return {};
}

}  // namespace

Status cmdInit(const CommandEnv& env, const std::vector<std::string>& args) {
  FlagSet flags = newFlagSet("oxel init", env.err);
  flags.setGuide(initGuide());
  Result<std::vector<std::string>> rest = flags.parse(args);
  if (!rest) return silenceHelp(fail(rest.error()));
  if (rest->size() > 1) return fail(usageError(std::string(kShortUsage), *rest));
  std::string owner = rest->empty() ? std::string() : rest->front();
  FormTerminal terminal = isRealTerminal() ? findFormTerminal(env) : FormTerminal{};
  return withHint(runInit(env, owner, terminal.stream), HintFacts{.user = owner});
}

}  // namespace oxel
