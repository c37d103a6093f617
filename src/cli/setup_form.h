#pragma once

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
};

// The set-up questions, bound to `values`. The validators look accounts up
// with `context`, which a form run with it watches too: Ctrl-C is a key of
// the form's own, while a signal sent from elsewhere cancels the context.
// All three references must outlive the form.
Form newSetupForm(const Context& context, IdentityDirectory& directory, InitValues& values);

// The accounts of a comma-separated list of handles and DIDs, in the order
// typed, each account once. Empty entries are skipped; the first entry that
// fails to resolve fails the whole list.
Result<std::vector<AccountOption>> resolveAccountList(const Context& context, IdentityDirectory& directory,
                                                      std::string_view text);

}  // namespace oxel
