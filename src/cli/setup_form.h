#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atproto/did_document.h"
#include "base/context.h"
#include "base/error.h"
#include "term/form.h"

namespace oxel {

class IdentityDirectory;

// One account offered for confirmation: what the user typed for it and the
// DID it resolved to.
struct AccountOption {
  std::string label;
  std::string did;

  bool operator==(const AccountOption&) const = default;
};

// What one init run knows. The set-up form's fields and validators write into
// it while the form runs; init reads it once the form has returned.
struct InitValues {
  std::string owner;  // as typed, on the command line or in the form
  std::optional<ResolvedIdentity> ident;
  std::string domain;
  std::string otherRaw;
  std::vector<AccountOption> accountOpts;  // the owner first, then the others as typed
  std::vector<std::string> accounts;       // the DIDs of the checked options
  std::string password;
  int refusedPasswords = 0;  // logins the password field has seen refused
};

// How often the form asks for a password that its login refused before it
// lets the record be printed instead.
inline constexpr int kPasswordTries = 3;

// Tries the password field's answer, logging in as `owner` with it; a
// failure's explanation is shown under the field.
using PasswordCheck = std::function<Status(const std::string& owner, const std::string& password)>;

// The set-up questions, bound to `values`. The validators look accounts up
// with `context`, which a form run with it watches too: Ctrl-C is a key of
// the form's own, while a signal sent from elsewhere cancels the context.
// A password is tried with `checkPassword` as it is answered: a refused one
// is asked for again, up to kPasswordTries times in all; pressing enter
// instead accepts the empty answer, for the record to be printed. All three
// references must outlive the form.
Form newSetupForm(const Context& context, IdentityDirectory& directory, InitValues& values,
                  PasswordCheck checkPassword);

// The accounts of a comma-separated list of handles and DIDs, in the order
// typed, each account once. Empty entries are skipped; the first entry that
// fails to resolve fails the whole list.
Result<std::vector<AccountOption>> resolveAccountList(const Context& context, IdentityDirectory& directory,
                                                      std::string_view text);

}  // namespace oxel
