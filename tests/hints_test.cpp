/*
 * Calls the functions that word the advice directly, with no process or server, so odd input and
 * partial server statements can be tried one by one. Hints for flags and identifiers are plain
 * strings, empty when there is nothing to say. The others travel on an `Error`: `usageError` makes
 * one with its hint, `withHint` adds one to a wrapped `XrpcError`, and `errorReport` turns text
 * and hint into the lines the user sees.
 */
#include "cli/hints.h"

#include <gtest/gtest.h>

#include "net/xrpc_error.h"

namespace oxel {
namespace {

TEST(UnknownFlagHint, NamesTheNearestFlagOrNone) {
  // The flags to choose from, written without dashes, as is the typed name.
  const std::vector<std::string> upload = {"aud",       "batch", "domain", "idle-timeout", "jobs",
                                           "mime-type", "retry", "server", "tag",          "user"};
  struct Case {
    std::string typed;
    std::string hint;
  };
  // A name cut short has to count as near in its own right: "idle" is eight letters away from
  // "idle-timeout", further than "x" is from "tag", yet it gets a suggestion and "x" gets none. A
  // password flag gets its own advice though no name in the list resembles it.
  const Case cases[] = {
      {.typed = "tga", .hint = "did you mean --tag?"},            // two letters swapped
      {.typed = "severs", .hint = "did you mean --server?"},      // one left out
      {.typed = "mime", .hint = "did you mean --mime-type?"},     // the start of a longer name
      {.typed = "rety", .hint = "did you mean --retry?"},         // one left out
      {.typed = "idle", .hint = "did you mean --idle-timeout?"},  // the start again
      {.typed = "x", .hint = ""},                                 // nothing near
      {.typed = "verbose", .hint = ""},
      {.typed = "app-password",
       .hint = "the password is never a flag: set OXEL_APP_PASSWORD, or OXEL_APP_PASSWORD_FILE naming a "
               "file that holds it"},
  };
  for (const Case& c : cases) EXPECT_EQ(unknownFlagHint(c.typed, upload), c.hint) << c.typed;
}

TEST(IdentifierHint, SaysWhatAHandleLooksLike) {
  struct Case {
    std::string text;
    std::string start;  // of the hint; empty: no hint
  };
  // Valid identifiers get no hint. The rest each fail in another way: no dot, a leading "@", a DID
  // without its third part, and an underscore, which a domain name of this kind can't hold.
  const Case cases[] = {
      {.text = "alice.example.com", .start = ""},
      {.text = "did:plc:aaaaaaaaaaaaaaaaaaaaaaaa", .start = ""},
      {.text = "nobody", .start = "a handle is a full domain name"},
      {.text = "@alice.example.com", .start = "leave out the \"@\""},
      {.text = "did:nope", .start = "a DID reads did:plc:"},
      {.text = "bad_name.example.com", .start = "a handle is a domain name of letters, digits and hyphens"},
  };
  for (const Case& c : cases) {
    std::string hint = identifierHint(c.text);
    // Needs a branch of its own, because `starts_with("")` is true of every string and would let
    // an unwanted hint pass.
    if (c.start.empty()) {
      EXPECT_EQ(hint, "") << c.text;
    } else {
      EXPECT_TRUE(hint.starts_with(c.start)) << c.text << ": " << hint;
    }
  }
}

TEST(UsageError, PointsAtAFlagAmongTheArguments) {
  EXPECT_EQ(usageError("usage: oxel delete CID", {"a", "b"}).hint(), "");
  // A lone "-" is an ordinary argument, not a flag, so it brings no hint.
  EXPECT_EQ(usageError("usage: oxel delete CID", {"-", "b"}).hint(), "");
  // The hint names the first argument, "bafkrei", rather than the "-" directly before the flag.
  Error late = usageError("usage: oxel delete CID", {"bafkrei", "-", "--user", "x"});
  EXPECT_EQ(late.text(), "usage: oxel delete CID");
  EXPECT_EQ(late.hint(), "flags go before the arguments: \"--user\" after \"bafkrei\" was taken as an argument");
}

// Which call got the answer is told by its NSID, whatever its URL reads.
TEST(WithHint, NamesTheCallByItsNsid) {
  struct Case {
    XrpcError answer;
    std::string hint;
  };
  const std::string login = "com.atproto.server.createSession";
  const std::string pin = "dev.oxel.repo.pinFile";
  // The cases come in pairs that share a URL and differ in `nsid`. With the NSID of the call the
  // hint appears; with none, or with that of another call, it must not, even though the URL still
  // ends in the known name.
  const Case cases[] = {
      {.answer = {.status = 401,
                  .name = "AuthenticationRequired",
                  .message = "",
                  .url = "https://pds.test/xrpc/" + login,
                  .nsid = login},
       .hint = "the PDS at https://pds.test refused the password of alice.test: use an app password"},
      {.answer =
           {.status = 401, .name = "AuthenticationRequired", .message = "", .url = "https://pds.test/xrpc/" + login},
       .hint = ""},
      {.answer = {.status = 404,
                  .name = "",
                  .message = "",
                  .method = "POST",
                  .url = "https://x.test/xrpc/" + pin,
                  .nsid = pin},
       .hint = "POST https://x.test/xrpc/" + pin + " answered HTTP 404 with no oxel error: check that --server"},
      {.answer = {.status = 404,
                  .name = "",
                  .message = "",
                  .method = "POST",
                  .url = "https://x.test/xrpc/" + pin,
                  .nsid = "com.example.other"},
       .hint = ""},
  };
  for (const Case& c : cases) {
    // The answer is wrapped first, as a command would do, so `withHint` has to find the
    // `XrpcError` beneath the outer error.
    Error error = withHint(wrap("pin", Error(c.answer)), {.server = "https://x.test", .user = "alice.test"});
    EXPECT_TRUE(error.hint().starts_with(c.hint)) << error.hint();
    // The check above passes for any hint when the expected one is empty; this one catches a hint
    // that shouldn't be there.
    EXPECT_EQ(error.hint().empty(), c.hint.empty()) << error.hint();
  }
}

TEST(ErrorReport, PutsTheHintOnALineOfItsOwnEscaped) {
  EXPECT_EQ(errorReport(Error("plain")), "oxel: plain\n");
  // The newline in the message must come out as a backslash and an "n", or the server could start
  // a line of its own. The "pin" put around this named server error isn't printed, whereas the
  // plain error at the end of the test keeps its "outer: ".
  Error error = wrap("pin", Error(XrpcError{.status = 400, .name = "Bad", .message = "no\nway"}));
  error.setHint("try \x1b[2Jagain");
  EXPECT_EQ(errorReport(error), "oxel: Bad: no\\nway\nhint: try \\x1b[2Jagain\n");
  // A hint deeper in the chain still shows; the outermost one wins.
  Error inner("inner");
  inner.setHint("deep");
  EXPECT_EQ(errorReport(wrap("outer", inner)), "oxel: outer: inner\nhint: deep\n");
}

// What a PDS states of its limit on a refused login varies: the hint says
// what it knows and never makes up the rest.
TEST(WithHint, ALoginRefusedByARateLimitSaysWhatThePdsStated) {
  using std::chrono::seconds;
  struct Case {
    const char* what;
    std::optional<RateLimit> rate;
    std::optional<seconds> retryAfter;
    std::string hint;
  };
  const std::string pds = "the PDS at https://pds.example refused the login by its rate limit";
  // Durations are spelt out from seconds: 285 gives 4m45s, 300 gives 5m0s and 3600 gives 1h0m0s.
  // Without `window` the hint says "per window" instead of a length, and a `resetIn` of 0 reads as
  // "should be now" rather than as a wait of 0s. Retry-After alone still gives a time, but no
  // limit.
  const Case cases[] = {
      {.what = "the whole statement",
       .rate = RateLimit{.limit = 30, .remaining = 0, .resetIn = seconds(285), .window = seconds(300)},
       .retryAfter = seconds(285),
       .hint = pds + " of 30 per 5m0s: none are left until it opens again in 4m45s; try again then"},
      {.what = "no policy",
       .rate = RateLimit{.limit = 100, .remaining = 0, .resetIn = seconds(3600)},
       .retryAfter = std::nullopt,
       .hint = pds + " of 100 per window: none are left until it opens again in 1h0m0s; try again then"},
      {.what = "a reset already past",
       .rate = RateLimit{.limit = 30, .remaining = 0, .resetIn = seconds(0), .window = seconds(300)},
       .retryAfter = std::nullopt,
       .hint = pds + " of 30 per 5m0s: none are left until its window opens again, which should be now; try again "
                     "then"},
      {.what = "only Retry-After",
       .rate = std::nullopt,
       .retryAfter = seconds(90),
       .hint = pds + " and asked to wait 1m30s; try again then"},
      {.what = "nothing", .rate = std::nullopt, .retryAfter = std::nullopt, .hint = pds + "; try again later"},
  };
  for (const Case& c : cases) {
    XrpcError refusal{.status = 429,
                      .name = "RateLimitExceeded",
                      .message = "Rate Limit Exceeded",
                      .retryAfter = c.retryAfter,
                      .method = "POST",
                      .url = "https://pds.example/xrpc/com.atproto.server.createSession",
                      .nsid = "com.atproto.server.createSession",
                      .rateLimit = c.rate};
    // The options are left empty: the address in the hint is taken from the refusal's own URL, up
    // to "/xrpc/".
    Error error = withHint(wrap("logging in as alice.example", Error(refusal)), {});
    EXPECT_EQ(error.hint(), c.hint) << c.what;
  }
}

}  // namespace
}  // namespace oxel
