#include "server_record.h"

#include <gtest/gtest.h>

namespace oxel {
namespace {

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
