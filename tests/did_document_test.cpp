/*
 * Feeds DID documents as literal JSON to readDidDocument and checks the identity it returns, or
 * the text and kind of the error. The resulting ResolvedIdentity is then read in two ways, tested
 * here on identities filled in by hand: declaredHandle picks a handle out of alsoKnownAs, and
 * pdsEndpoint picks the URL kept in services under "atproto_pds". The tests share nothing but the
 * DID, which is both the one asked for and the one a good document must carry as its id.
 */
#include "atproto/did_document.h"

#include <gtest/gtest.h>

#include "atproto/identity_errors.h"

namespace oxel {
namespace {

constexpr const char* kDid = "did:plc:ewvi7nxzyoun6zhxrhs64oiz";

TEST(ReadDidDocument, TakesServicesAndKeysByFragment) {
  auto identity = readDidDocument(kDid, R"({
    "id": "did:plc:ewvi7nxzyoun6zhxrhs64oiz",
    "alsoKnownAs": ["at://alice.example.com"],
    "verificationMethod": [
      {"id": "did:plc:ewvi7nxzyoun6zhxrhs64oiz#atproto", "type": "Multikey",
       "controller": "did:plc:ewvi7nxzyoun6zhxrhs64oiz", "publicKeyMultibase": "zQ3sh"},
      {"id": "#foreign", "type": "Multikey", "controller": "did:plc:someoneelse", "publicKeyMultibase": "zX"}
    ],
    "service": [
      {"id": "#atproto_pds", "type": "AtprotoPersonalDataServer", "serviceEndpoint": "https://pds.example.com"},
      {"id": "did:plc:ewvi7nxzyoun6zhxrhs64oiz#atproto_pds", "type": "Second", "serviceEndpoint": "https://late"},
      {"id": "#feed", "type": "Feed", "serviceEndpoint": {"uri": "https://map.example"}},
      {"id": "#labeler", "type": "Labeler", "serviceEndpoint": "https://labels.example"}
    ],
    "unknown": {"ignored": true}
  })");
  ASSERT_TRUE(identity) << identity.error().text();
  EXPECT_EQ(identity->did, kDid);
  // The handle stays empty although alsoKnownAs names one: reading the document does not fill it
  // in, and declaredHandle takes it from the list in a call of its own.
  EXPECT_EQ(identity->handle, "");
  EXPECT_EQ(identity->alsoKnownAs, std::vector<std::string>{"at://alice.example.com"});
  ASSERT_EQ(identity->services.size(), 2u);  // the map-valued endpoint is no endpoint we could call
  EXPECT_EQ(identity->services.at("atproto_pds").type, "AtprotoPersonalDataServer");
  EXPECT_EQ(identity->services.at("labeler").url, "https://labels.example");
  EXPECT_EQ(identity->pdsEndpoint(), "https://pds.example.com");
  ASSERT_EQ(identity->keys.size(), 1u);
  EXPECT_EQ(identity->keys.at("atproto").publicKeyMultibase, "zQ3sh");
}

// Broken or wrongly typed JSON carries kDidResolutionFailed, while a readable document with the
// wrong id carries no kind at all. A wrong type is reported with its path: in [{}, 3] the empty
// object passes and the number fails as verificationMethod[1]. The upper-case id fails because
// DIDs are compared letter by letter, and a missing id ends like a wrong one.
TEST(ReadDidDocument, RefusesWhatIsNoDocumentOfThisDid) {
  struct Case {
    const char* body;
    const char* text;
    const ErrorKind* kind;
  };
  const Case cases[] = {
      {.body = "<html>", .text = "DID resolution failed: JSON DID document parse: ", .kind = &kDidResolutionFailed},
      {.body = "", .text = "DID resolution failed: JSON DID document parse: ", .kind = &kDidResolutionFailed},
      {.body = "[]",
       .text = "DID resolution failed: JSON DID document parse: expected an object, got an array",
       .kind = &kDidResolutionFailed},
      {.body = R"({"id": "did:plc:ewvi7nxzyoun6zhxrhs64oiz", "service": {}})",
       .text = R"(DID resolution failed: JSON DID document parse: member "service": expected an array, got an object)",
       .kind = &kDidResolutionFailed},
      {.body = R"({"id": "did:plc:ewvi7nxzyoun6zhxrhs64oiz", "verificationMethod": [{}, 3]})",
       .text =
           R"(DID resolution failed: JSON DID document parse: member "verificationMethod[1]": expected an object, got a number)",
       .kind = &kDidResolutionFailed},
      {.body = R"({"id": "did:plc:ewvi7nxzyoun6zhxrhs64oiz", "service": [{"id": ["#x"]}]})",
       .text =
           R"(DID resolution failed: JSON DID document parse: member "service[0].id": expected a string, got an array)",
       .kind = &kDidResolutionFailed},
      {.body = R"({"id": 7})",
       .text = R"(DID resolution failed: JSON DID document parse: member "id": expected a string, got a number)",
       .kind = &kDidResolutionFailed},
      {.body = R"({"id": "did:plc:ewvi7nxzyoun6zhxrhs64oiz", "size": 2e622})",
       .text = "DID resolution failed: JSON DID document parse: number overflow parsing '2e622'",
       .kind = &kDidResolutionFailed},
      {.body = R"({"id": "did:plc:somebodyelse"})", .text = "document ID did not match DID", .kind = nullptr},
      {.body = R"({"id": "DID:PLC:EWVI7NXZYOUN6ZHXRHS64OIZ"})",
       .text = "document ID did not match DID",
       .kind = nullptr},
      {.body = R"({"alsoKnownAs": []})", .text = "document ID did not match DID", .kind = nullptr},
  };
  for (const Case& c : cases) {
    auto identity = readDidDocument(kDid, c.body);
    ASSERT_FALSE(identity) << c.body;
    // Only the start is compared, because for "<html>" and the empty body the rest of the text is
    // the JSON parser's own wording.
    EXPECT_TRUE(identity.error().text().starts_with(c.text)) << c.body << " -> " << identity.error().text();
    // Compares addresses: a kind is identified by the object it points to, and nullptr stands for
    // an error without a kind.
    EXPECT_EQ(identity.error().kind(), c.kind) << c.body;
  }
}

// A document's members are matched like those of every answer: exactly, or
// failing that by letter case; a null one counts as missing.
TEST(ReadDidDocument, ReadsMembersLikeEveryOtherRecord) {
  // The null ahead of the service object is skipped and one service remains. Only null gets this
  // treatment: a number in a list of objects fails the whole document.
  auto identity = readDidDocument(kDid, R"({
    "ID": "did:plc:ewvi7nxzyoun6zhxrhs64oiz",
    "alsoKnownAs": null,
    "Service": [null, {"id": "#atproto_pds", "TYPE": "AtprotoPersonalDataServer", "serviceendpoint": "https://pds"}]
  })");
  ASSERT_TRUE(identity) << identity.error().text();
  EXPECT_TRUE(identity->alsoKnownAs.empty());
  ASSERT_EQ(identity->services.size(), 1u);
  EXPECT_EQ(identity->services.at("atproto_pds").type, "AtprotoPersonalDataServer");
  EXPECT_EQ(identity->pdsEndpoint(), "https://pds");
}

TEST(DeclaredHandle, IsTheFirstValidAtEntryInLowerCase) {
  struct Case {
    std::vector<std::string> alsoKnownAs;
    const char* handle;  // nullptr: none declared
  };
  const Case cases[] = {
      {.alsoKnownAs = {"at://Alice.Example.COM"}, .handle = "alice.example.com"},
      {.alsoKnownAs = {"https://alice.example.com", "at://not_valid.example", "at://bob.example.org",
                       "at://carol.example.org"},
       .handle = "bob.example.org"},
      {.alsoKnownAs = {"at://alice.example.com/app.bsky.feed.post/1"}, .handle = nullptr},
      {.alsoKnownAs = {"at://"}, .handle = nullptr},
      {.alsoKnownAs = {}, .handle = nullptr},
  };
  for (const Case& c : cases) {
    ResolvedIdentity identity;
    identity.alsoKnownAs = c.alsoKnownAs;
    auto handle = declaredHandle(identity);
    if (c.handle == nullptr) {
      ASSERT_FALSE(handle);
      EXPECT_EQ(handle.error().text(), "DID document did not declare a handle");
    } else {
      ASSERT_TRUE(handle);
      EXPECT_EQ(*handle, c.handle);
    }
  }
}

// Checks the form of the URL, not whether anything could be reached there. A space, an escape
// without hex digits such as %zz, an empty scheme and a scheme starting with a digit are refused.
TEST(PdsEndpoint, OnlyAnEndpointThatReadsAsUrl) {
  struct Case {
    const char* url;
    bool taken;
  };
  const Case cases[] = {
      {.url = "https://pds.example.com", .taken = true},
      {.url = "http://127.0.0.1:2583/base/", .taken = true},
      {.url = "pds.example.com", .taken = true},  // the XRPC layer names what is missing later
      {.url = "", .taken = false},
      {.url = "https://pds example.com", .taken = false},
      {.url = "https://pds.example.com/%zz", .taken = false},
      {.url = "://pds.example.com", .taken = false},
      {.url = "1http://pds.example.com", .taken = false},
  };
  for (const Case& c : cases) {
    ResolvedIdentity identity;
    identity.services["atproto_pds"] = {"AtprotoPersonalDataServer", c.url};
    EXPECT_EQ(identity.pdsEndpoint().has_value(), c.taken) << c.url;
  }
  // An identity without services gives the same empty result as one whose URL is refused.
  EXPECT_FALSE(ResolvedIdentity().pdsEndpoint());
}

}  // namespace
}  // namespace oxel
