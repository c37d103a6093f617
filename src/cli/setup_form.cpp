/*
 * Builds the form that asks for a new server's settings, together with the checks run on its
 * answers. The checks share one `InitValues` by reference and fill it as they pass: the owner's
 * stores the resolved identity, the one for other accounts reads it and builds the account list,
 * and the confirming field offers that list. The groups therefore have to be answered in the order
 * they are added, and the context, directory and values must outlive the form.
 * `resolveAccountList` touches none of that state and also works without a form.
 */
#include "cli/setup_form.h"

#include <functional>
#include <set>

#include <fmt/format.h>

#include "atproto/identity.h"
#include "base/ascii.h"
#include "base/quote.h"
#include "cli/config.h"
#include "cli/report.h"

namespace oxel {
namespace {

// Gives one piece more than there are commas: "a,,b" yields "a", "" and "b", and empty text yields
// one empty piece. The pieces are views into `text`, so its storage must outlive them.
std::vector<std::string_view> splitAtCommas(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t comma = text.find(','); comma != std::string_view::npos; comma = text.find(',')) {
    pieces.push_back(text.substr(0, comma));
    text.remove_prefix(comma + 1);
  }
  pieces.push_back(text);
  return pieces;
}

// Accepts an empty answer or a bare domain.
Status validatePromptDomain(std::string_view text) {
  if (text.empty()) return {};
  if (!validateDomain(text)) return fail("not a bare domain — no scheme, path, port, or trailing slash");
  return {};
}

std::vector<std::string> accountDids(const std::vector<AccountOption>& options) {
  std::vector<std::string> dids;
  dids.reserve(options.size());
  for (const AccountOption& option : options) dids.push_back(option.did);
  return dids;
}

// Stores the identity only once it has resolved, so a refused answer leaves the earlier one in
// place.
Status acceptOwner(const Context& context, IdentityDirectory& directory, InitValues& values, const std::string& text) {
  if (text.empty()) return fail("a handle or DID is required");
  Result<ResolvedIdentity> ident = resolveOwner(context, directory, text);
  if (!ident) return fail(ident.error());
  values.ident = std::move(*ident);
  return {};
}

// `bind_front` copies its arguments, hence the `ref` and `cref` wrappers: the check must write the
// identity into the caller's `values`, where later fields look for it. The answer's text is the
// one argument left open.
TextField ownerField(const Context& context, IdentityDirectory& directory, InitValues& values) {
  return TextField{
      .title =
          "Your server needs an owning account, and a peer ID. To generate them, please enter your atproto handle:",
      .placeholder = "eg. alice.example.com",
      .value = values.owner,
      .validate = std::bind_front(acceptOwner, std::cref(context), std::ref(directory), std::ref(values)),
  };
}

TextField domainField(InitValues& values) {
  return TextField{
      .title = "What domain will this server be reachable at?",
      .description = "Leave blank if you don't know yet",
      .placeholder = "eg. oxel.example.com",
      .value = values.domain,
      .validate = validatePromptDomain,
  };
}

// Each successful answer replaces both lists whole, so answering the same
// text twice leaves the same state, and a failed answer changes nothing.
Status acceptOtherAccounts(const Context& context, IdentityDirectory& directory, InitValues& values,
                           const std::string& text) {
  Result<std::vector<AccountOption>> others = resolveAccountList(context, directory, text);
  if (!others) return fail(others.error());
  // The form shows this field only after the owner's has passed.
  if (!values.ident) return fail("no owner resolved — this shouldn't happen");
  // The owner comes first and is dropped from the others by DID, not by spelling. If the owner is
  // did:plc:a and the list resolves to did:plc:a and did:plc:b, the options are the owner and
  // did:plc:b.
  std::vector<AccountOption> options = {{values.owner, values.ident->did}};
  for (AccountOption& other : *others) {
    if (other.did != values.ident->did) options.push_back(std::move(other));
  }
  // Has to come before the next line, which moves `options` away.
  values.accounts = accountDids(options);
  values.accountOpts = std::move(options);
  return {};
}

TextField otherAccountsField(const Context& context, IdentityDirectory& directory, InitValues& values) {
  return TextField{
      .title = "Which other atproto accounts should be able to upload to this server?",
      .description = "A comma-separated list of handles or DIDs — leave blank if there are none",
      .placeholder = "eg. bob.example.com, did:plc:...",
      .value = values.otherRaw,
      .validate = std::bind_front(acceptOtherAccounts, std::cref(context), std::ref(directory), std::ref(values)),
  };
}

// Everyone offered starts checked.
std::vector<Option> accountChoices(const std::vector<AccountOption>& accounts) {
  std::vector<Option> options;
  options.reserve(accounts.size());
  for (const AccountOption& account : accounts) options.push_back({account.label, account.did, true});
  return options;
}

Status requireOneAccount(const std::vector<std::string>& checked) {
  if (checked.empty()) return fail("at least one account is required");
  return {};
}

// The options are a function because `accountOpts` is filled only when the previous field passes,
// after this one has been built. A list made here would miss those accounts.
MultiSelect confirmField(InitValues& values) {
  return MultiSelect{
      .title = "Confirm which accounts can upload to this server",
      .description = "Everyone just entered starts checked — including you — uncheck any you don't want",
      .options = [&values] { return accountChoices(values.accountOpts); },
      .value = values.accounts,
      .validate = requireOneAccount,
  };
}

// The last refusal is accepted, so that the form ends and the record is
// printed with the reason it could not be written. A login cut short by a
// signal is no refusal: the form ends with the command.
Status tryPassword(const PasswordCheck& check, InitValues& values, const std::string& password) {
  // An empty answer means no login: the check is not called and no try is used up.
  if (password.empty()) return {};
  Status loggedIn = check(values.owner, password);
  // Tested before the count below, so an interrupted login does not use up a try.
  if (!loggedIn && hasKind(loggedIn.error(), kCanceled)) return loggedIn;
  // The counter moves only on a refusal, as `||` stops at a successful login. If `kPasswordTries`
  // were 3, the first two refusals would ask again with 2 and then 1 left, and the third would be
  // accepted.
  if (loggedIn || ++values.refusedPasswords >= kPasswordTries) return {};
  const int left = kPasswordTries - values.refusedPasswords;
  return fail(fmt::format(
      "Couldn't log in ({}) — type the password again ({} {} left), or press enter to print the record instead",
      explainError(loggedIn.error()), left, left == 1 ? "try" : "tries"));
}

// The check is moved into the validator, which then owns it for as long as the field lives.
TextField passwordField(InitValues& values, PasswordCheck checkPassword) {
  return TextField{
      .title =
          "Your server requires a record in your atproto account. To create it, please enter your account "
          "password (or an app password).",
      .placeholder = "Just press enter to print the record instead",
      .value = values.password,
      .masked = true,
      .clearRefused = true,
      .validate = std::bind_front(tryPassword, std::move(checkPassword), std::ref(values)),
  };
}

}  // namespace

Form newSetupForm(const Context& context, IdentityDirectory& directory, InitValues& values,
                  PasswordCheck checkPassword) {
  // An owner given on the command line has been resolved already.
  bool ownerKnown = !values.owner.empty();
  Form form;
  // When the owner is already known, `values.ident` has to be set before the other accounts are
  // checked, because `acceptOtherAccounts` refuses any list without it.
  form.groups.push_back({ownerField(context, directory, values), ownerKnown});
  form.groups.push_back({domainField(values)});
  form.groups.push_back({otherAccountsField(context, directory, values)});
  form.groups.push_back({confirmField(values)});
  form.groups.push_back({passwordField(values, std::move(checkPassword))});
  return form;
}

// One entry that does not resolve fails the whole list, with that entry quoted in the error. Blank
// pieces are skipped, so empty text or a trailing comma is no error, and empty text gives an empty
// list.
Result<std::vector<AccountOption>> resolveAccountList(const Context& context, IdentityDirectory& directory,
                                                      std::string_view text) {
  std::vector<AccountOption> accounts;
  std::set<std::string, std::less<>> seen;
  for (std::string_view piece : splitAtCommas(text)) {
    std::string_view entry = trimSpace(piece);
    if (entry.empty()) continue;
    Result<ResolvedIdentity> ident = resolveOwner(context, directory, entry);
    if (!ident) return fail(wrap(quote(entry), ident.error()));
    // Duplicates are found by DID, and the first spelling stays as the label: if alice.example.com
    // resolves to did:plc:x, then "alice.example.com, did:plc:x" gives one account labelled
    // alice.example.com.
    if (!seen.insert(ident->did).second) continue;
    accounts.push_back({std::string(entry), ident->did});
  }
  return accounts;
}

}  // namespace oxel
