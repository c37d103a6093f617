/*
 * Checks how the instance API's request and response types are turned into JSON and back, without
 * any network. Responses are parsed from text by the read helper and then examined or printed
 * again; requests are built in place and compared with their exact encoding. The cases concentrate
 * on the edges: unknown, missing, null, empty and wrongly typed members.
 */
#include "instance/instance.h"

#include <gtest/gtest.h>

namespace oxel {
namespace {

// Parses the text and decodes its value into a new Record. A syntax error and a member of the
// wrong type come back the same way, as the error of the result, so callers need one check for
// both.
template <class Record>
Result<Record> read(std::string_view text) {
  JsonReader reader(text);
  auto value = reader.next();
  if (!value) return fail(value.error());
  Record record;
  // Members missing from the text do not cause an error here, so they keep the values of a freshly
  // made Record.
  if (Status s = decodeJson(*value, record); !s) return fail(s.error());
  return record;
}

// The pin status is printed as the client decoded it: known members only, in
// their order, zero optional members left out, `state` always there.
TEST(PinResponse, PrintsKnownMembersInOrderWithoutZeroOptionals) {
  struct Case {
    const char* answer;
    const char* printed;
  };
  const Case cases[] = {
      {.answer = R"({"extra":1,"progress":{"size":100,"bytesFetched":40,"eta":3},"lastError":"a<b","nextAttemptIn":30,)"
                 R"("attempts":2,"ipfsRoot":{"$link":"bafyroot"},"state":"retrying"})",
       .printed = "{\n"
                  "  \"state\": \"retrying\",\n"
                  "  \"ipfsRoot\": {\n"
                  "    \"$link\": \"bafyroot\"\n"
                  "  },\n"
                  "  \"attempts\": 2,\n"
                  "  \"nextAttemptIn\": 30,\n"
                  "  \"lastError\": \"a\\u003cb\",\n"
                  "  \"progress\": {\n"
                  "    \"bytesFetched\": 40,\n"
                  "    \"size\": 100\n"
                  "  }\n"
                  "}"},
      {.answer = R"({"attempts":0,"nextAttemptIn":0,"lastError":"","ipfsRoot":null,"progress":null})",
       .printed = "{\n  \"state\": \"\"\n}"},
      {.answer = R"({"state":"pinned","ipfsRoot":{},"progress":{}})",
       .printed = "{\n"
                  "  \"state\": \"pinned\",\n"
                  "  \"ipfsRoot\": {\n"
                  "    \"$link\": \"\"\n"
                  "  },\n"
                  "  \"progress\": {\n"
                  "    \"bytesFetched\": 0,\n"
                  "    \"size\": 0\n"
                  "  }\n"
                  "}"},
  };
  for (const Case& c : cases) {
    auto response = read<PinResponse>(c.answer);
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(encodeJson(toJson(*response), JsonLayout::Indented), c.printed) << c.answer;
  }
}

TEST(PinResponse, RejectsMembersOfTheWrongType) {
  // The error gives the dotted path to the member, "progress.size", so a nested mistake can be
  // found in the answer.
  auto response = read<PinResponse>(R"({"state":"x","progress":{"size":"big"}})");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(), R"(member "progress.size": expected an integer, got a string)");
}

TEST(PinRequest, SendsTheRecordUnderFile) {
  // No root is set here, yet the request still sends "ipfsRoot" with an empty link. A pin response
  // without a root leaves the member out.
  PinRequest request{.file = FileRef{.type = "dev.oxel.file", .cid = {"bafy"}, .size = 3, .mimeType = "a/b"}};
  EXPECT_EQ(encodeJson(toJson(request), JsonLayout::Line),
            R"({"file":{"$type":"dev.oxel.file","cid":{"$link":"bafy"},"ipfsRoot":{"$link":""},"size":3,)"
            R"("mimeType":"a/b"}})");
}

TEST(DeleteShapes, SendTheCidAsTypedAndReadTheAnswer) {
  // The spaces around the CID are sent as typed and not trimmed. The angle brackets are escaped,
  // which a JSON reader turns back into the same characters.
  EXPECT_EQ(encodeJson(toJson(DeleteRequest{" bafy<x> "}), JsonLayout::Line), R"({"cid":" bafy\u003cx\u003e "})");
  struct Case {
    const char* answer;
    bool deleted;
  };
  // An empty object and a bare null are both accepted and read as "not deleted", not as errors.
  for (const Case& c : {Case{.answer = R"({"contentDeleted":true})", .deleted = true},
                        Case{.answer = R"({"ContentDeleted":false})", .deleted = false},
                        Case{.answer = "{}", .deleted = false}, Case{.answer = "null", .deleted = false}}) {
    auto response = read<DeleteResponse>(c.answer);
    ASSERT_TRUE(response) << c.answer;
    EXPECT_EQ(response->contentDeleted, c.deleted) << c.answer;
  }
  // The string "true" is refused and not converted to a boolean.
  EXPECT_FALSE(read<DeleteResponse>(R"({"contentDeleted":"true"})"));
}

TEST(UploadResponse, ReadsTheBlobAndTellsAnAbsentRootFromAnEmptyOne) {
  // Member names are matched without regard to case, as "BLOB", "REF" and "MimeType" show. The
  // unknown "$type" inside the blob is passed over.
  auto withRoot = read<UploadResponse>(
      R"({"BLOB":{"$type":"blob","REF":{"$link":"bafyblob"},"MimeType":"image/png","Size":9},"ipfsRoot":{}})");
  ASSERT_TRUE(withRoot) << withRoot.error().text();
  EXPECT_EQ(withRoot->blob.ref.link, "bafyblob");
  EXPECT_EQ(withRoot->blob.mimeType, "image/png");
  EXPECT_EQ(withRoot->blob.size, 9);
  // An empty object still sets the root, with an empty link. The null in the next answer leaves it
  // unset, so callers must test for the root before they read its link.
  ASSERT_TRUE(withRoot->ipfsRoot);
  EXPECT_EQ(withRoot->ipfsRoot->link, "");

  auto without = read<UploadResponse>(R"({"blob":{"ref":{"$link":"bafyblob"}},"ipfsRoot":null})");
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->ipfsRoot);

  auto wrong = read<UploadResponse>(R"({"blob":{"size":"9"}})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), R"(member "blob.size": expected an integer, got a string)");
}

}  // namespace
}  // namespace oxel
