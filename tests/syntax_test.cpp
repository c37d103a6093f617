/*
 * Checks the handle, DID and at-identifier syntax functions in two ways. Tables of hand-picked
 * inputs pin down verdicts, exact error texts and length limits, and a final test compares the
 * validators with regular expressions on every short string over a small alphabet. errorOf turns a
 * status into text so that one comparison covers both outcomes, and labels builds names that sit
 * right at a length limit.
 */
#include "atproto/syntax.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace oxel {
namespace {

// Success becomes "", so a single EXPECT_EQ against the expected text checks the verdict and the
// message together.
std::string errorOf(const Status& status) {
  return status ? "" : status.error().text();
}

// Each label brings its own trailing dot, so labels(3, 63) is 3 * 64 = 192 characters long and
// needs a last label after it.
std::string labels(int count, int length) {
  std::string out;
  for (int i = 0; i < count; ++i) out += std::string(static_cast<std::size_t>(length), 'a') + ".";
  return out;
}

TEST(ValidateHandle, AcceptsAndRejectsByTheProtocolRules) {
  const std::string label63(63, 'a');
  const std::string longest = labels(3, 63) + std::string(61, 'b');  // 253 chars
  struct Case {
    std::string handle;
    bool valid;
  };
  // The 63-character label is the longest one accepted; the row with label63 + "a.test" goes one
  // character over. Likewise longest is 192 + 61 = 253 characters, the most a whole handle may
  // have.
  const Case cases[] = {
      {.handle = "alice.test", .valid = true},
      {.handle = "Alice.Example.COM", .valid = true},
      {.handle = "a.co", .valid = true},
      {.handle = "xn--ls8h.test", .valid = true},
      {.handle = "8.cn", .valid = true},
      {.handle = "john.t-e-s-t", .valid = true},
      {.handle = "a-1.b2", .valid = true},
      {.handle = label63 + ".test", .valid = true},
      {.handle = longest, .valid = true},
      {.handle = "alice.test.", .valid = false},  // trailing dot
      {.handle = ".alice.test", .valid = false},
      {.handle = "alice..test", .valid = false},
      {.handle = "alice test", .valid = false},
      {.handle = "alice_b.test", .valid = false},
      {.handle = "alice.test ", .valid = false},
      {.handle = "alice.test\n", .valid = false},
      {.handle = "alice", .valid = false},  // a single label
      {.handle = "", .valid = false},
      {.handle = "-alice.test", .valid = false},
      {.handle = "alice-.test", .valid = false},
      {.handle = "alice.-test", .valid = false},
      {.handle = "alice.test-", .valid = false},
      {.handle = "alice.123", .valid = false},  // numeric last label
      {.handle = "alice.1test", .valid = false},
      {.handle = label63 + "a.test", .valid = false},
      {.handle = "alice.t\xc3\xa9st", .valid = false},
      {.handle = "alice.test/x", .valid = false},
      {.handle = "did:plc:abc", .valid = false},
  };
  for (const Case& c : cases) {
    // The message repeats the handle exactly as given, so this also shows that letter case and
    // stray whitespace are kept in it.
    std::string expected = c.valid ? "" : "handle syntax didn't validate via regex: " + c.handle;
    EXPECT_EQ(errorOf(validateHandle(c.handle)), expected) << c.handle;
  }
}

TEST(ValidateHandle, LengthIsCheckedBeforeSyntax) {
  // The last label has 62 characters, within the limit of 63, so only the total length of 192 + 62
  // can cause the refusal.
  std::string tooLong = labels(3, 63) + std::string(62, 'b');  // 254 chars, labels otherwise valid
  ASSERT_EQ(tooLong.size(), 254u);
  EXPECT_EQ(errorOf(validateHandle(tooLong)), "handle is too long (253 chars max)");
  // Underscores break the syntax as well, so getting the length message here proves which check
  // runs first.
  EXPECT_EQ(errorOf(validateHandle(std::string(300, '_'))), "handle is too long (253 chars max)");
}

TEST(ParseHandle, LowerCasesOnlyValidHandles) {
  EXPECT_EQ(parseHandle("Alice.Example.COM").value(), "alice.example.com");
  // Lower-casing must not hide a bad character: the underscore still makes the parse fail.
  EXPECT_FALSE(parseHandle("Alice_.test"));
}

TEST(ValidateDid, AcceptsAndRejectsByTheProtocolRules) {
  const std::string regexError = "DID syntax didn't validate via regex";
  struct Case {
    std::string did;
    std::string error;
  };
  // The prefix "did:plc:" has 8 characters, so 2040 more reach the limit of 2048 exactly and 2041
  // exceed it by one. An empty error means the DID is accepted.
  const Case cases[] = {
      {.did = "did:plc:z72i7hdynmk6r22z27h6tvur", .error = ""},
      {.did = "did:web:example.com", .error = ""},
      {.did = "did:web:localhost%3A1234", .error = ""},
      {.did = "did:method:val:two", .error = ""},
      {.did = "did:m:v", .error = ""},
      {.did = "did:method:-:_:.", .error = ""},
      {.did = "did:key:zQ3sh%zz", .error = ""},  // a % need not start a valid escape
      {.did = "did:web:a..b", .error = ""},
      {.did = "", .error = "expected DID, got empty string"},
      {.did = "did:", .error = regexError},
      {.did = "did:plc", .error = regexError},
      {.did = "did:plc:", .error = regexError},
      {.did = "did::abc", .error = regexError},
      {.did = "did:PLC:abc", .error = regexError},
      {.did = "did:pl1:abc", .error = regexError},
      {.did = "DID:plc:abc", .error = regexError},
      {.did = "did:web:example.com:", .error = regexError},  // may not end with ":"
      {.did = "did:web:example.com%", .error = regexError},  // nor with "%"
      {.did = "did:web:exa mple.com", .error = regexError},
      {.did = "did:web:example.com/path", .error = regexError},
      {.did = "did:plc:abc\n", .error = regexError},
      {.did = "did:plc:ab\xc3\xa9", .error = regexError},
      {.did = " did:plc:abc", .error = regexError},
      {.did = "did:plc:" + std::string(2040, 'a'), .error = ""},  // exactly 2048
      {.did = "did:plc:" + std::string(2041, 'a'), .error = "DID is too long (2048 chars max)"},
  };
  // Only the first 40 characters are printed, which keeps the two rows of about 2048 characters
  // from flooding a failure report.
  for (const Case& c : cases) EXPECT_EQ(errorOf(validateDid(c.did)), c.error) << c.did.substr(0, 40);
}

TEST(ParseAtIdentifier, ChoosesDidOrHandleByPrefix) {
  struct Case {
    std::string text;
    bool ok;
    bool isDid;
    std::string result;  // normalised identifier, or the error text
  };
  // The prefix "did:" is matched with its colon and in lower case only. That is why
  // "did.example.com" passes as a handle, while "DID:plc:abc" fails with the handle message and
  // "did:" with the DID one.
  const Case cases[] = {
      {.text = "did:plc:AbC123", .ok = true, .isDid = true, .result = "did:plc:AbC123"},  // DIDs keep their case
      {.text = "Alice.Test", .ok = true, .isDid = false, .result = "alice.test"},
      {.text = "did:plc:", .ok = false, .isDid = false, .result = "DID syntax didn't validate via regex"},
      {.text = "did:", .ok = false, .isDid = false, .result = "DID syntax didn't validate via regex"},
      {.text = "did.example.com", .ok = true, .isDid = false, .result = "did.example.com"},
      {.text = "DID:plc:abc",
       .ok = false,
       .isDid = false,
       .result = "handle syntax didn't validate via regex: DID:plc:abc"},
      {.text = "", .ok = false, .isDid = false, .result = "handle syntax didn't validate via regex: "},
      {.text = "alice.test.",
       .ok = false,
       .isDid = false,
       .result = "handle syntax didn't validate via regex: alice.test."},
  };
  for (const Case& c : cases) {
    auto id = parseAtIdentifier(c.text);
    // This has to be an ASSERT, because the lines below read either the error or the value, and
    // each exists in just one of the two outcomes.
    ASSERT_EQ(id.has_value(), c.ok) << c.text;
    // For a failing row only the error text counts; its isDid is not compared.
    if (!c.ok) {
      EXPECT_EQ(id.error().text(), c.result);
      continue;
    }
    EXPECT_EQ(id->isDid, c.isDid) << c.text;
    EXPECT_EQ(id->text, c.result);
  }
}

TEST(IsDisallowedTld, ReservedLastLabelsInAnyCase) {
  for (const char* handle : {"a.alt", "a.arpa", "a.local", "a.onion", "a.example", "a.invalid", "handle.invalid",
                             "a.internal", "a.localhost", "a.b.LOCAL", "x.Onion"}) {
    EXPECT_TRUE(isDisallowedTld(handle)) << handle;
  }
  // These are near misses: a reserved word that is not the last label, as in "local.dev", or one
  // that is only part of it, as in "a.xlocal". "a.test" shows that the domain used for test
  // handles is allowed.
  for (const char* handle : {"a.test", "example.com", "local.dev", "a.localhost1", "a.xlocal", "alt.social"}) {
    EXPECT_FALSE(isDisallowedTld(handle)) << handle;
  }
}

// Every string up to `maxLength` characters over `alphabet`.
std::vector<std::string> allStrings(std::string_view alphabet, std::size_t maxLength) {
  std::vector<std::string> out{""};
  // The list grows while it is walked, so each string is later extended in its turn. Indexing is
  // required because push_back may move the elements and invalidate iterators. For "ab" and length
  // 2 the result is "", a, b, aa, ab, ba, bb.
  for (std::size_t begin = 0; begin < out.size(); ++begin) {
    // Strings of full length are kept but not extended, which is what ends the loop.
    if (out[begin].size() == maxLength) continue;
    for (char c : alphabet) out.push_back(out[begin] + c);
  }
  return out;
}

// The hand-written checks must agree with the published expressions on every
// short string built from the characters that matter to them.
TEST(SyntaxChecks, AgreeWithThePublishedExpressions) {
  // A label is one character, up to 61 more and a closing one, 63 in all; the last label must also
  // start with a letter.
  const std::regex handleRegex(
      R"(^([a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\.)+[a-zA-Z]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?$)");
  // Six characters up to length 6 make 55987 strings. None is long enough to reach the label or
  // total limits, which the table tests cover instead.
  for (const std::string& s : allStrings("aZ1-._", 6)) {
    ASSERT_EQ(validateHandle(s).has_value(), std::regex_match(s, handleRegex)) << s;
  }
  // The last character class leaves out ":" and "%", so a DID may contain them but not end with
  // them.
  const std::regex didRegex(R"(^did:[a-z]+:[a-zA-Z0-9._:%-]*[a-zA-Z0-9._-]$)");
  // The fixed prefix spends the short length on the part that varies: a valid tail needs at least
  // three characters, such as "a:a", and five leave room for variations. Nine characters give
  // 66430 tails, with "/" standing for characters that are not allowed anywhere.
  for (const std::string& tail : allStrings("aZ1:%.-_/", 5)) {
    std::string did = "did:" + tail;
    ASSERT_EQ(validateDid(did).has_value(), std::regex_match(did, didRegex)) << did;
  }
}

}  // namespace
}  // namespace oxel
