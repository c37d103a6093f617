#include "cli/report.h"

#include <gtest/gtest.h>

#include "net/xrpc_error.h"

namespace oxel {
namespace {

TEST(ExplainError, FindsNamedXrpcErrorUnderWrapping) {
  Error inner(XrpcError{400, "InvalidCid", "bad cid"});
  Error outer = wrap("logging in as alice.test", wrap("pin", inner));
  EXPECT_EQ(outer.text(), "logging in as alice.test: pin: API request failed (HTTP 400): InvalidCid: bad cid");
  EXPECT_EQ(explainError(outer), "InvalidCid: bad cid");
  EXPECT_EQ(explainError(wrap("pin", Error(XrpcError{400, "InvalidCid", ""}))), "InvalidCid");
}

TEST(ExplainError, UnnamedXrpcErrorKeepsPrefixes) {
  Error e = wrap("pin", Error(XrpcError{502, "", "<html>"}));
  EXPECT_EQ(explainError(e), "pin: API request failed (HTTP 502)");
}

TEST(ExplainError, PlainErrorIsItsOwnText) {
  EXPECT_EQ(explainError(wrap("measuring a", Error("seek failed"))), "measuring a: seek failed");
}

}  // namespace
}  // namespace oxel
