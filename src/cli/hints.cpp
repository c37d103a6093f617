/*
 * Turns a failed command's error into advice the user can act on, and prints the two together.
 * withHint passes the error to hintFor, which tests its kinds in a fixed order and gives back a
 * text, empty when there is no advice; errorReport later prints what was attached. A hint already
 * on the error is kept, so withDescriptorHint, which knows the number of jobs, has to run before
 * withHint to have its say.
 */
#include "cli/hints.h"

#include <sys/resource.h>

#include <algorithm>
#include <numeric>
#include <string>

#include <fmt/format.h>

#include "atproto/session.h"
#include "atproto/syntax.h"
#include "base/duration.h"
#include "base/quote.h"
#include "cli/report.h"
#include "instance/instance.h"
#include "net/retry.h"
#include "net/url.h"
#include "net/xrpc_error.h"

namespace oxel {
namespace {

constexpr std::string_view kPasswordSources =
    "OXEL_APP_PASSWORD, or OXEL_APP_PASSWORD_FILE naming a file that holds it";

// Edits (insertions, deletions, substitutions, swaps of neighbours) that
// turn one text into the other: a swap is one slip of the fingers.
std::size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b; row and
  // column 0 stand for an empty text, reached by deletions or insertions alone.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // Looks two cells back, hence the bounds on i and j. "tga" against "tag" costs 1 here, where
      // two substitutions would cost 2, too far for a flag of three letters in unknownFlagHint.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

bool isLoginAnswer(const XrpcError& answer) {
  return answer.nsid == kCreateSession;
}

// An answer to an instance method that no instance would give: no XRPC
// error body, or the "no such method" of a server that is something else.
bool isForeignAnswer(const XrpcError& answer) {
  // Only the instance's own methods count, so a 404 from a PDS is never blamed on --server. A 404
  // that carries an error name is an ordinary answer; one without a name is foreign.
  if (!answer.nsid.starts_with(kInstanceMethodPrefix)) return false;
  if (answer.name == "MethodNotImplemented" || answer.name == "XRPCNotSupported") return true;
  return answer.name.empty() && (answer.status == 404 || answer.status == 405 || answer.status == 501);
}

std::string retryHint(const Error& error, const HintFacts& facts) {
  const XrpcError* answer = findDetail<XrpcError>(error);
  // The wait was refused before the tries ran out, so this case names the wait and not a count of
  // tries.
  if (hasKind(error, kRetryWaitRefused) && answer != nullptr && answer->retryAfter) {
    return fmt::format(
        "not tried again: the server asked to wait {}, longer than the {} oxel waits at most; "
        "try again later",
        formatDuration(*answer->retryAfter), formatDuration(kLongestRequestedWait));
  }
  if (!hasKind(error, kRetriesExhausted)) return {};
  // The first try is not a retry: with --retry 3 the text says 4 tries.
  std::string tries = fmt::format("gave up after {} tries (--retry {})", facts.retries + 1, facts.retries);
  // The last failure may have had no XRPC answer at all; the count of tries is then all there is
  // to tell.
  if (answer == nullptr) return tries;
  return fmt::format("{}; the last answer was HTTP {}{}", tries, answer->status,
                     answer->url.empty() ? "" : " from " + answer->method + " " + answer->url);
}

// A login is never tried again into a rate limit; the user learns what the
// PDS said of it, so as to try no sooner than it opens again.
std::string loginLimitHint(const XrpcError& answer) {
  std::string pds(beforePath(answer.url));
  const std::optional<RateLimit>& rate = answer.rateLimit;
  if (!rate) {
    if (!answer.retryAfter)
      return fmt::format("the PDS at {} refused the login by its rate limit; try again later", pds);
    return fmt::format("the PDS at {} refused the login by its rate limit and asked to wait {}; try again then", pds,
                       formatDuration(*answer.retryAfter));
  }
  // Without a known window length the text reads "per window".
  std::string per = rate->window ? formatDuration(*rate->window) : "window";
  std::string opens = rate->resetIn.count() > 0 ? "until it opens again in " + formatDuration(rate->resetIn)
                                                : "until its window opens again, which should be now";
  return fmt::format("the PDS at {} refused the login by its rate limit of {} per {}: none are left {}; try again then",
                     pds, rate->limit, per, opens);
}

std::string answerHint(const XrpcError& answer, const HintFacts& facts) {
  // Both login cases test the method as well as the status: a 401 or 429 from another method says
  // nothing about the password or the login limit.
  if (isLoginAnswer(answer) && answer.status == 429) return loginLimitHint(answer);
  if (isLoginAnswer(answer) && answer.status == 401) {
    return fmt::format(
        "the PDS at {} refused the password of {}: use an app password (made in the account's "
        "settings), given in {}",
        beforePath(answer.url), facts.user, kPasswordSources);
  }
  if (isForeignAnswer(answer)) {
    return fmt::format("{} {} answered HTTP {} with no oxel error: check that --server ({}) is an oxel instance",
                       answer.method, answer.url, answer.status, facts.server);
  }
  return {};
}

std::string serverHint(std::string_view server) {
  // With a scheme present the URL is bad for some other reason, and advice to add one would
  // mislead.
  if (server.find("://") != std::string_view::npos) return {};
  return fmt::format("--server {} has no scheme: write https://{} (or http://{} for a local test instance)",
                     quote(server), server, server);
}

// Each entry of a batch on its way holds descriptors of its own (its file,
// its connections, its cancellation), so the number of jobs is what to lower.
std::string descriptorHint(int jobs) {
  rlimit limit{};
  std::string shown = "unknown";
  // rlim_cur is the soft limit, the one in force and the one ulimit -n shows. A failed call or an
  // unlimited value leaves "unknown".
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) shown = std::to_string(limit.rlim_cur);
  if (jobs <= 1) return fmt::format("the process may have {} files open at once (ulimit -n): raise the limit", shown);
  return fmt::format(
      "the process may have {} files open at once (ulimit -n), too few for --jobs {}: lower --jobs, or raise the "
      "limit",
      shown, jobs);
}

std::string hintFor(const Error& error, const HintFacts& facts) {
  // The order matters: a cancellation gets no advice, and the retry hint comes before answerHint,
  // so an answer that outlasted its retries is reported with their count.
  if (hasKind(error, kCanceled)) return {};
  // HintFacts holds no number of jobs, so the advice here is only to raise the limit.
  if (hasKind(error, kOutOfDescriptors)) return descriptorHint(1);
  if (std::string hint = retryHint(error, facts); !hint.empty()) return hint;
  if (hasKind(error, kInvalidIdentifier)) return identifierHint(facts.user);
  if (hasKind(error, kBadHostUrl)) return serverHint(facts.server);
  if (const XrpcError* answer = findDetail<XrpcError>(error)) return answerHint(*answer, facts);
  return {};
}

}  // namespace

Error withDescriptorHint(Error error, int jobs) {
  if (!hasKind(error, kOutOfDescriptors) || !findHint(error).empty()) return error;
  error.setHint(descriptorHint(jobs));
  return error;
}

Error withHint(Error error, const HintFacts& facts) {
  if (!findHint(error).empty()) return error;
  if (std::string hint = hintFor(error, facts); !hint.empty()) error.setHint(std::move(hint));
  return error;
}

Status withHint(Status status, const HintFacts& facts) {
  if (status) return status;
  return fail(withHint(std::move(status.error()), facts));
}

std::string identifierHint(std::string_view text) {
  // Empty for a text that parses, so a caller can attach the result only when there is something
  // to say.
  if (parseAtIdentifier(text)) return {};
  if (text.starts_with("@")) return "leave out the \"@\": a handle is written as alice.example.com";
  // Tested before the search for a dot: "did:plc:abc" has none and would otherwise be told that it
  // is no full domain name.
  if (text.starts_with("did:")) return "a DID reads did:plc: and 24 letters and digits, or did:web: and a domain name";
  if (text.find('.') == std::string_view::npos) {
    return "a handle is a full domain name, such as alice.example.com; a DID begins with \"did:\"";
  }
  return "a handle is a domain name of letters, digits and hyphens, such as alice.example.com; a DID begins with "
         "\"did:\"";
}

std::string unknownFlagHint(std::string_view typed, const std::vector<std::string>& names) {
  // Comes before the search for near names, so that no other flag is suggested for a password.
  if (typed.find("password") != std::string_view::npos) {
    return fmt::format("the password is never a flag: set {}", kPasswordSources);
  }
  const std::size_t allowed = typed.size() <= 3 ? 1 : 2;
  std::string nearest;
  // One more than allowed, so the strict comparison below admits distances up to the allowed one
  // and, on a tie, keeps the earlier name.
  std::size_t best = allowed + 1;
  for (const std::string& name : names) {
    std::size_t distance = editDistance(typed, name);
    // An unfinished name counts as one slip: "ser" is 3 edits from "server" but is still
    // suggested. Under three letters a beginning fits too many names to be a clue.
    if (typed.size() >= 3 && name.starts_with(typed)) distance = std::min<std::size_t>(distance, 1);
    if (distance < best) {
      best = distance;
      nearest = name;
    }
  }
  if (nearest.empty()) return {};
  return fmt::format("did you mean --{}?", nearest);
}

Error usageError(std::string usage, const std::vector<std::string>& positional) {
  Error error(std::move(usage));
  // The first argument cannot stand after another, so the search starts at the second; front() is
  // therefore there whenever the body runs. A lone "-" is passed over as an ordinary argument.
  for (std::size_t i = 1; i < positional.size(); ++i) {
    const std::string& arg = positional[i];
    if (arg.size() < 2 || !arg.starts_with("-")) continue;
    error.setHint(fmt::format("flags go before the arguments: {} after {} was taken as an argument", quote(arg),
                              quote(positional.front())));
    break;
  }
  return error;
}

std::string errorReport(const Error& error) {
  std::string report = errorLine(explainError(error));
  // A hint may run to several lines, each escaped on its own.
  const std::string& hint = findHint(error);
  for (std::size_t start = 0; start < hint.size();) {
    // Without a further newline end becomes the size, and start then passes it and ends the loop.
    // "a\n" gives one hint line, not a second empty one.
    std::size_t end = std::min(hint.find('\n', start), hint.size());
    report += "hint: " + escapeControls(std::string_view(hint).substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return report;
}

}  // namespace oxel
