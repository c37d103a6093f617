#include "cli/init.h"

#include <fmt/format.h>

#include "atproto/identity.h"
#include "atproto/session.h"
#include "atproto/syntax.h"
#include "base/io.h"
#include "base/quote.h"
#include "cli/flags.h"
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
Status printSettings(std::FILE* out, const InitValues& values, const SecretText& keyText) {
  const std::string& did = values.ident->did;
  std::string head = fmt::format(
      "# oxel settings for {} (resolved from {}) — see README's \"Configuration\"\nOXEL_OWNER_DID={}\n"
      "OXEL_IDENTITY_KEY=",
      did, quote(values.owner), did);
  for (std::string_view piece : {std::string_view(head), keyText.view(), std::string_view("\n")}) {
    if (Status written = writeAll(out, piece); !written) return fail(wrap("writing the settings", written.error()));
  }
  return {};
}

Status askSetupQuestions(const Context& context, IdentityDirectory& directory, InitValues& values, int inFd,
                         std::FILE* out) {
  Form form = newSetupForm(context, directory, values);
  std::fflush(out);
  Status answered = runForm(form, context, inFd, fileno(out));
  if (answered || hasCode(answered.error(), ErrorCode::UserAborted)) return answered;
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
void writeOrPrintRecord(const CommandEnv& env, const InitValues& values, std::string_view peerId) {
  std::string serviceDid = values.domain.empty() ? std::string() : "did:web:" + values.domain;
  const ServerRecordValue record = newServerRecord(values.accounts, std::move(serviceDid));
  const std::string& ownerDid = values.ident->did;
  if (values.password.empty()) return printServerRecord(env.out, ownerDid, peerId, record);
  StreamReporter reporter(env.err);
  Result<std::unique_ptr<PdsSession>> pds = login(env.context, env.directory, values.owner, values.password, reporter);
  if (!pds) {
    printInstead(env.out, fmt::format("Couldn't log in ({})", explainError(pds.error())));
    return printServerRecord(env.out, ownerDid, peerId, record);
  }
  Result<PutRecordOutput> written = putServerRecord(env.context, (*pds)->client(), ownerDid, peerId, record);
  if (!written) {
    printInstead(env.out, fmt::format("Couldn't write the record ({})", explainError(written.error())));
    return printServerRecord(env.out, ownerDid, peerId, record);
  }
  static_cast<void>(writeAll(env.out, fmt::format("Wrote {}\n", escapeControls(written->uri))));
}

}  // namespace

Status cmdInit(const CommandEnv& env, const std::vector<std::string>& args) {
  FlagSet flags = newFlagSet("oxel init", env.err);
  Result<std::vector<std::string>> rest = flags.parse(args);
  if (!rest) return silenceHelp(fail(rest.error()));
  if (rest->size() > 1) return fail(std::string(kShortUsage));
  std::string owner = rest->empty() ? std::string() : rest->front();
  // The form draws on standard output, so a redirected output (`> server.env`)
  // must get the settings lines alone, as in a pipeline.
  const bool interactive = isRealTerminal() && isTerminal(fileno(env.out));
  return runInit(env, std::move(owner), interactive);
}

Status runInit(const CommandEnv& env, std::string owner, bool interactive) {
  if (owner.empty() && !interactive) return fail(std::string(kLongUsage));
  InitValues values;
  values.owner = std::move(owner);
  if (!values.owner.empty()) {
    Result<ResolvedIdentity> ident = resolveOwner(env.context, env.directory, values.owner);
    if (!ident) return fail(ident.error());
    values.ident = std::move(*ident);
  }
  if (interactive) {
    Status answered = askSetupQuestions(env.context, env.directory, values, env.stdinFd, env.out);
    if (!answered) return answered;
  }
  if (!values.ident) return fail("no owner resolved — this shouldn't happen");
  if (interactive && values.accounts.empty()) values.accounts = {values.ident->did};

  Result<InstanceIdentity> instance = newInstanceIdentity();
  if (!instance) return fail(instance.error());
  if (Status printed = printSettings(env.out, values, instance->keyText); !printed) return printed;
  if (!interactive) return {};

  static_cast<void>(writeAll(env.out, "\n"));
  writeOrPrintRecord(env, values, instance->peerId);
  return {};
}

}  // namespace oxel
