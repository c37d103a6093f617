#include "instance/server_record.h"

#include <gtest/gtest.h>

namespace oxel {
namespace {

constexpr std::string_view kPeerId = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";

TEST(ServerRecordText, ShowsAddressAndIndentedRecord) {
  struct Case {
    std::vector<std::string> accounts;
    std::string serviceDid;
    std::string printed;
  };
  const Case cases[] = {
      {{"did:plc:owner", "did:plc:other"},
       "did:web:oxel.example.com",
       "at://did:plc:owner/dev.oxel.server/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN\n"
       "{\n"
       "  \"$type\": \"dev.oxel.server\",\n"
       "  \"accounts\": [\n"
       "    \"did:plc:owner\",\n"
       "    \"did:plc:other\"\n"
       "  ],\n"
       "  \"serviceDid\": \"did:web:oxel.example.com\"\n"
       "}\n"},
      // No domain: no serviceDid member at all, not an empty one.
      {{"did:plc:owner"},
       "",
       "at://did:plc:owner/dev.oxel.server/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN\n"
       "{\n"
       "  \"$type\": \"dev.oxel.server\",\n"
       "  \"accounts\": [\n"
       "    \"did:plc:owner\"\n"
       "  ]\n"
       "}\n"},
      // Texts are written HTML-safe, as in every body we send.
      {{"did:web:a<b>&c"},
       "did:web:x&y",
       "at://did:plc:owner/dev.oxel.server/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN\n"
       "{\n"
       "  \"$type\": \"dev.oxel.server\",\n"
       "  \"accounts\": [\n"
       "    \"did:web:a\\u003cb\\u003e\\u0026c\"\n"
       "  ],\n"
       "  \"serviceDid\": \"did:web:x\\u0026y\"\n"
       "}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serverRecordText("did:plc:owner", kPeerId, newServerRecord(c.accounts, c.serviceDid)), c.printed);
  }
}

TEST(LooksLikeLexiconError, MatchesAnyCaseUnderWrapping) {
  struct Case {
    Error error;
    bool lexicon;
  };
  const Case cases[] = {
      {Error(XrpcError{400, "InvalidRecord", "Lexicon not found: dev.oxel.server"}), true},
      {wrap("writing", Error(XrpcError{400, "InvalidRequest", "Record does not match SCHEMA"})), true},
      {Error(XrpcError{400, "InvalidRecord", "Unknown Record Type dev.oxel.server"}), true},
      // The hint may be the error's name alone.
      {Error(XrpcError{400, "LexiconNotFound", ""}), true},
      {Error(XrpcError{401, "AuthenticationRequired", "Invalid identifier or password"}), false},
      {Error(XrpcError{400, "", "lexicon not found"}), false},
      {Error("Post \"http://127.0.0.1:9/xrpc/com.atproto.repo.putRecord\": connection refused"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(looksLikeLexiconError(c.error), c.lexicon) << c.error.text();
}

}  // namespace
}  // namespace oxel
