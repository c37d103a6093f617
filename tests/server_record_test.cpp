/*
 * Pins the exact text printed for a server record, and the guess whether a failed write was turned
 * down over its schema. Both tests walk a table and start no server, so the cases share nothing
 * and can stand in any order. One builds a record with newServerRecord and passes it to
 * serverRecordText, the other hands ready-made errors, one of them wrapped, to
 * looksLikeLexiconError.
 */
#include "instance/server_record.h"

#include <gtest/gtest.h>

#include "net/xrpc_error.h"

namespace oxel {
namespace {

// The expected texts below spell this key out in their first line, so a change here has to be made
// in each of them too.
constexpr std::string_view kPeerId = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";

TEST(ServerRecordText, ShowsAddressAndIndentedRecord) {
  struct Case {
    std::vector<std::string> accounts;
    std::string serviceDid;
    std::string printed;
  };
  const Case cases[] = {
      {.accounts = {"did:plc:owner", "did:plc:other"},
       .serviceDid = "did:web:oxel.example.com",
       .printed = "at://did:plc:owner/dev.oxel.server/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN\n"
                  "{\n"
                  "  \"$type\": \"dev.oxel.server\",\n"
                  "  \"accounts\": [\n"
                  "    \"did:plc:owner\",\n"
                  "    \"did:plc:other\"\n"
                  "  ],\n"
                  "  \"serviceDid\": \"did:web:oxel.example.com\"\n"
                  "}\n"},
      // No domain: no serviceDid member at all, not an empty one.
      {.accounts = {"did:plc:owner"},
       .serviceDid = "",
       .printed = "at://did:plc:owner/dev.oxel.server/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN\n"
                  "{\n"
                  "  \"$type\": \"dev.oxel.server\",\n"
                  "  \"accounts\": [\n"
                  "    \"did:plc:owner\"\n"
                  "  ]\n"
                  "}\n"},
      // Texts are written HTML-safe, as in every body we send.
      {.accounts = {"did:web:a<b>&c"},
       .serviceDid = "did:web:x&y",
       .printed = "at://did:plc:owner/dev.oxel.server/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN\n"
                  "{\n"
                  "  \"$type\": \"dev.oxel.server\",\n"
                  "  \"accounts\": [\n"
                  "    \"did:web:a\\u003cb\\u003e\\u0026c\"\n"
                  "  ],\n"
                  "  \"serviceDid\": \"did:web:x\\u0026y\"\n"
                  "}\n"},
  };
  // The whole text is compared, so member order, the two-blank indent and the final newline all
  // count. The owner in the address is passed apart from the accounts: the third case still prints
  // did:plc:owner although its list does not hold it.
  for (const Case& c : cases) {
    EXPECT_EQ(serverRecordText("did:plc:owner", kPeerId, newServerRecord(c.accounts, c.serviceDid)), c.printed);
  }
}

TEST(LooksLikeLexiconError, MatchesAnyCaseUnderWrapping) {
  struct Case {
    Error error;
    bool lexicon;
  };
  // A hint may stand in the name or in the message, but it does not count when the name is empty:
  // "lexicon not found" with status 400 and no name gives false.
  const Case cases[] = {
      {.error = Error(XrpcError{400, "InvalidRecord", "Lexicon not found: dev.oxel.server"}), .lexicon = true},
      {.error = wrap("writing", Error(XrpcError{400, "InvalidRequest", "Record does not match SCHEMA"})),
       .lexicon = true},
      {.error = Error(XrpcError{400, "InvalidRecord", "Unknown Record Type dev.oxel.server"}), .lexicon = true},
      // The hint may be the error's name alone.
      {.error = Error(XrpcError{400, "LexiconNotFound", ""}), .lexicon = true},
      {.error = Error(XrpcError{401, "AuthenticationRequired", "Invalid identifier or password"}), .lexicon = false},
      {.error = Error(XrpcError{400, "", "lexicon not found"}), .lexicon = false},
      {.error = Error("Post \"http://127.0.0.1:9/xrpc/com.atproto.repo.putRecord\": connection refused"),
       .lexicon = false},
  };
  for (const Case& c : cases) EXPECT_EQ(looksLikeLexiconError(c.error), c.lexicon) << c.error.text();
}

}  // namespace
}  // namespace oxel
