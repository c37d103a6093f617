/*
 * Compares the text of an XrpcError with an exact string for four combinations of error name and
 * message.
 */
#include "net/xrpc_error.h"

#include <gtest/gtest.h>

namespace oxel {
namespace {

TEST(XrpcErrorText, ShowsOnlyWhatTheBodyNamed) {
  struct Case {
    XrpcError error;
    const char* text;
  };
  // A message shows only behind a name: the third case has a message alone, and its text ends at
  // "(HTTP 400)".
  const Case cases[] = {
      {.error = {400, "X", "Y"}, .text = "API request failed (HTTP 400): X: Y"},
      {.error = {401, "AuthRequired", ""}, .text = "API request failed (HTTP 401): AuthRequired"},
      {.error = {400, "", "a message without a name"}, .text = "API request failed (HTTP 400)"},
      {.error = {502, "", ""}, .text = "API request failed (HTTP 502)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

}  // namespace
}  // namespace oxel
