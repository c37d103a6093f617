#include "atproto/syntax.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace oxel {
namespace {

std::string errorOf(const Status& status) {
  return status ? "" : status.error().text();
}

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
  const Case cases[] = {
      {"alice.test", true},
      {"Alice.Example.COM", true},
      {"a.co", true},
      {"xn--ls8h.test", true},
      {"8.cn", true},
      {"john.t-e-s-t", true},
      {"a-1.b2", true},
      {label63 + ".test", true},
      {longest, true},
      {"alice.test.", false},  // trailing dot
      {".alice.test", false},
      {"alice..test", false},
      {"alice test", false},
      {"alice_b.test", false},
      {"alice.test ", false},
      {"alice.test\n", false},
      {"alice", false},  // a single label
      {"", false},
      {"-alice.test", false},
      {"alice-.test", false},
      {"alice.-test", false},
      {"alice.test-", false},
      {"alice.123", false},  // numeric last label
      {"alice.1test", false},
      {label63 + "a.test", false},
      {"alice.t\xc3\xa9st", false},
      {"alice.test/x", false},
      {"did:plc:abc", false},
  };
  for (const Case& c : cases) {
    std::string expected = c.valid ? "" : "handle syntax didn't validate via regex: " + c.handle;
    EXPECT_EQ(errorOf(validateHandle(c.handle)), expected) << c.handle;
  }
}

TEST(ValidateHandle, LengthIsCheckedBeforeSyntax) {
  std::string tooLong = labels(3, 63) + std::string(62, 'b');  // 254 chars, labels otherwise valid
  ASSERT_EQ(tooLong.size(), 254u);
  EXPECT_EQ(errorOf(validateHandle(tooLong)), "handle is too long (253 chars max)");
  EXPECT_EQ(errorOf(validateHandle(std::string(300, '_'))), "handle is too long (253 chars max)");
}

TEST(ParseHandle, LowerCasesOnlyValidHandles) {
  EXPECT_EQ(parseHandle("Alice.Example.COM").value(), "alice.example.com");
  EXPECT_FALSE(parseHandle("Alice_.test"));
}

TEST(ValidateDid, AcceptsAndRejectsByTheProtocolRules) {
  const std::string regexError = "DID syntax didn't validate via regex";
  struct Case {
    std::string did;
    std::string error;
  };
  const Case cases[] = {
      {"did:plc:z72i7hdynmk6r22z27h6tvur", ""},
      {"did:web:example.com", ""},
      {"did:web:localhost%3A1234", ""},
      {"did:method:val:two", ""},
      {"did:m:v", ""},
      {"did:method:-:_:.", ""},
      {"did:key:zQ3sh%zz", ""},  // a % need not start a valid escape
      {"did:web:a..b", ""},
      {"", "expected DID, got empty string"},
      {"did:", regexError},
      {"did:plc", regexError},
      {"did:plc:", regexError},
      {"did::abc", regexError},
      {"did:PLC:abc", regexError},
      {"did:pl1:abc", regexError},
      {"DID:plc:abc", regexError},
      {"did:web:example.com:", regexError},  // may not end with ":"
      {"did:web:example.com%", regexError},  // nor with "%"
      {"did:web:exa mple.com", regexError},
      {"did:web:example.com/path", regexError},
      {"did:plc:abc\n", regexError},
      {"did:plc:ab\xc3\xa9", regexError},
      {" did:plc:abc", regexError},
      {"did:plc:" + std::string(2040, 'a'), ""},  // exactly 2048
      {"did:plc:" + std::string(2041, 'a'), "DID is too long (2048 chars max)"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(validateDid(c.did)), c.error) << c.did.substr(0, 40);
}

TEST(ParseAtIdentifier, ChoosesDidOrHandleByPrefix) {
  struct Case {
    std::string text;
    bool ok;
    bool isDid;
    std::string result;  // normalised identifier, or the error text
  };
  const Case cases[] = {
      {"did:plc:AbC123", true, true, "did:plc:AbC123"},  // DIDs keep their case
      {"Alice.Test", true, false, "alice.test"},
      {"did:plc:", false, false, "DID syntax didn't validate via regex"},
      {"did:", false, false, "DID syntax didn't validate via regex"},
      {"did.example.com", true, false, "did.example.com"},
      {"DID:plc:abc", false, false, "handle syntax didn't validate via regex: DID:plc:abc"},
      {"", false, false, "handle syntax didn't validate via regex: "},
      {"alice.test.", false, false, "handle syntax didn't validate via regex: alice.test."},
  };
  for (const Case& c : cases) {
    auto id = parseAtIdentifier(c.text);
    ASSERT_EQ(id.has_value(), c.ok) << c.text;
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
  for (const char* handle : {"a.test", "example.com", "local.dev", "a.localhost1", "a.xlocal", "alt.social"}) {
    EXPECT_FALSE(isDisallowedTld(handle)) << handle;
  }
}

// Every string up to `maxLength` characters over `alphabet`.
std::vector<std::string> allStrings(std::string_view alphabet, std::size_t maxLength) {
  std::vector<std::string> out{""};
  for (std::size_t begin = 0; begin < out.size(); ++begin) {
    if (out[begin].size() == maxLength) continue;
    for (char c : alphabet) out.push_back(out[begin] + c);
  }
  return out;
}

// The hand-written checks must agree with the published expressions on every
// short string built from the characters that matter to them.
TEST(SyntaxChecks, AgreeWithThePublishedExpressions) {
  const std::regex handleRegex(
      R"(^([a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\.)+[a-zA-Z]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?$)");
  for (const std::string& s : allStrings("aZ1-._", 6)) {
    ASSERT_EQ(validateHandle(s).has_value(), std::regex_match(s, handleRegex)) << s;
  }
  const std::regex didRegex(R"(^did:[a-z]+:[a-zA-Z0-9._:%-]*[a-zA-Z0-9._-]$)");
  for (const std::string& tail : allStrings("aZ1:%.-_/", 5)) {
    std::string did = "did:" + tail;
    ASSERT_EQ(validateDid(did).has_value(), std::regex_match(did, didRegex)) << did;
  }
}

}  // namespace
}  // namespace oxel
