/*
 * Checks the two ways an error is shown: text() joins every wrapping prefix to the innermost
 * message, while explainError shortens the chain when it holds an XRPC error with a name. It also
 * checks that an error code is still found through the wrapping.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace oxel {
namespace {

TEST(XrpcErrorText, ShowsOnlyWhatTheBodyNamed) {
  struct Case {
    XrpcError error;
    const char* text;
  };
  // The name decides what is shown: without one the message is dropped too, and with an empty
  // message no trailing colon is left.
  const Case cases[] = {
      {.error = {400, "X", "Y"}, .text = "API request failed (HTTP 400): X: Y"},
      {.error = {401, "AuthRequired", ""}, .text = "API request failed (HTTP 401): AuthRequired"},
      {.error = {400, "", "a message without a name"}, .text = "API request failed (HTTP 400)"},
      {.error = {502, "", ""}, .text = "API request failed (HTTP 502)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(ExplainError, FindsNamedXrpcErrorUnderWrapping) {
  Error inner(XrpcError{400, "InvalidCid", "bad cid"});
  Error outer = wrap("logging in as alice.test", wrap("pin", inner));
  EXPECT_EQ(outer.text(), "logging in as alice.test: pin: API request failed (HTTP 400): InvalidCid: bad cid");
  // A named error stands alone here, without the prefixes or the HTTP status.
  EXPECT_EQ(explainError(outer), "InvalidCid: bad cid");
  EXPECT_EQ(explainError(wrap("pin", Error(XrpcError{400, "InvalidCid", ""}))), "InvalidCid");
}

TEST(ExplainError, UnnamedXrpcErrorKeepsPrefixes) {
  // With no name to show, the status and prefix stay, and the "<html>" message is left out.
  Error e = wrap("pin", Error(XrpcError{502, "", "<html>"}));
  EXPECT_EQ(explainError(e), "pin: API request failed (HTTP 502)");
}

TEST(ExplainError, PlainErrorIsItsOwnText) {
  EXPECT_EQ(explainError(wrap("measuring a", Error("seek failed"))), "measuring a: seek failed");
}

TEST(HasCode, SearchesTheWholeChain) {
  // The code sits on the inner error, and wrap is given none.
  Error e = wrap("resolving x", Error("handle not found", ErrorCode::HandleNotFound));
  EXPECT_TRUE(hasCode(e, ErrorCode::HandleNotFound));
  EXPECT_FALSE(hasCode(e, ErrorCode::Canceled));
}

}  // namespace
}  // namespace oxel
