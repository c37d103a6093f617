/*
 * Checks how a file record is written as JSON, read back, and built from the answer to an upload.
 * One filled-in record feeds the writing and round-trip tests, and a small helper chains parsing
 * and decoding so that the reading tests see either a record or an error text. Written JSON is
 * compared as whole text, so the order of members, the escaping and the dropping of empty lists
 * are pinned down together. The upload test decodes an answer first and then converts it, so a
 * change in either step shows up there.
 */
#include "instance/fileref.h"

#include <gtest/gtest.h>

#include "instance/instance.h"

namespace oxel {
namespace {

// Both lists hold something, because an empty list is left out of the written JSON. The ampersand
// in the second tag makes the escaping visible.
FileRef fullRecord() {
  return FileRef{.type = "dev.oxel.file",
                 .cid = {"bafkreicid"},
                 .ipfsRoot = {"bafyroot"},
                 .size = 1234,
                 .mimeType = "text/html",
                 .providers = {"https://oxel.example.com"},
                 .tags = {"v1", "a&b"}};
}

TEST(FileRefWriting, IndentedLayoutHasOneMemberPerLine) {
  EXPECT_EQ(encodeJson(toJson(fullRecord()), JsonLayout::Indented) + "\n",
            "{\n"
            "  \"$type\": \"dev.oxel.file\",\n"
            "  \"cid\": {\n"
            "    \"$link\": \"bafkreicid\"\n"
            "  },\n"
            "  \"ipfsRoot\": {\n"
            "    \"$link\": \"bafyroot\"\n"
            "  },\n"
            "  \"size\": 1234,\n"
            "  \"mimeType\": \"text/html\",\n"
            "  \"providers\": [\n"
            "    \"https://oxel.example.com\"\n"
            "  ],\n"
            "  \"tags\": [\n"
            "    \"v1\",\n"
            "    \"a\\u0026b\"\n"
            "  ]\n"
            "}\n");
}

TEST(FileRefWriting, LineLayoutKeepsZeroesAndEmptyLinksAndDropsEmptyLists) {
  FileRef empty{.type = "dev.oxel.file"};
  EXPECT_EQ(encodeJson(toJson(empty), JsonLayout::Line),
            R"({"$type":"dev.oxel.file","cid":{"$link":""},"ipfsRoot":{"$link":""},"size":0,"mimeType":""})");
  FileRef odd = fullRecord();
  // The characters <, > and & are escaped in links as well as in the MIME type. Clearing the tags
  // while the provider stays shows that each list is dropped on its own.
  odd.mimeType = "text/<weird>&x";
  odd.cid.link = "<cid>";
  odd.tags.clear();
  EXPECT_EQ(encodeJson(toJson(odd), JsonLayout::Line),
            R"({"$type":"dev.oxel.file","cid":{"$link":"\u003ccid\u003e"},"ipfsRoot":{"$link":"bafyroot"},)"
            R"("size":1234,"mimeType":"text/\u003cweird\u003e\u0026x","providers":["https://oxel.example.com"]})");
}

// Decodes the first JSON value into a fresh record, so members absent from the text keep their
// defaults. A parse error and a decoding error both come back through the same result.
Result<FileRef> readRecord(std::string_view text) {
  JsonReader reader(text);
  auto value = reader.next();
  if (!value) return fail(value.error());
  FileRef record;
  if (Status s = decodeJson(*value, record); !s) return fail(s.error());
  return record;
}

TEST(FileRefReading, ReadsBackWhatWasWritten) {
  for (JsonLayout layout : {JsonLayout::Line, JsonLayout::Indented}) {
    auto record = readRecord(encodeJson(toJson(fullRecord()), layout));
    ASSERT_TRUE(record) << record.error().text();
    // Both sides are written in the line layout, whichever layout was read, so the two layouts
    // must decode to the same content.
    EXPECT_EQ(encodeJson(toJson(*record), JsonLayout::Line), encodeJson(toJson(fullRecord()), JsonLayout::Line));
  }
}

TEST(FileRefReading, AcceptsOtherTypesLetterCaseAndExtraMembers) {
  // Member names match in any letter case, the nested $Link included, and the unknown member is
  // passed over together with its nested array and object. A null ipfsRoot leaves the link empty.
  auto record = readRecord(R"({"$TYPE":"com.example.other","CID":{"$Link":"bafy"},"IpfsRoot":null,)"
                           R"("Size":7,"mimetype":"image/png","TAGS":["t"],"extra":[1,{"x":2}]})");
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->type, "com.example.other");
  EXPECT_EQ(record->cid.link, "bafy");
  EXPECT_EQ(record->ipfsRoot.link, "");
  EXPECT_EQ(record->size, 7);
  EXPECT_EQ(record->mimeType, "image/png");
  EXPECT_TRUE(record->providers.empty());
  EXPECT_EQ(record->tags, std::vector<std::string>{"t"});
}

// The message gives the path to the offending member, joined with a dot when nested, as in
// ipfsRoot.$link. When the outermost value is wrong there is no member to name, so the prefix is
// absent.
TEST(FileRefReading, RejectsMembersOfTheWrongType) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {.input = R"({"cid":"bafy"})", .error = R"(member "cid": expected an object, got a string)"},
      {.input = R"({"size":"12"})", .error = R"(member "size": expected an integer, got a string)"},
      {.input = R"({"ipfsRoot":{"$link":1}})", .error = R"(member "ipfsRoot.$link": expected a string, got a number)"},
      {.input = R"(["not","a","record"])", .error = "expected an object, got an array"},
  };
  for (const Case& c : cases) {
    auto record = readRecord(c.input);
    ASSERT_FALSE(record) << c.input;
    EXPECT_EQ(record.error().text(), c.error);
  }
}

// Without an IPFS root in the answer, the blob's CID stands in for it.
TEST(FileRefFromUpload, FillsFromTheAnswer) {
  struct Case {
    const char* answer;
    const char* cid;
    const char* ipfsRoot;
    std::int64_t size;
    const char* mimeType;
    // Whether the decoded answer has no root at all, which is what lets the blob's CID take over.
    // Null counts as missing, but an empty object counts as present and gives an empty root link.
    bool rootMissing;
  };
  const Case cases[] = {
      {.answer =
           R"({"blob":{"ref":{"$link":"bafyblob"},"mimeType":"text/plain","size":5},"ipfsRoot":{"$link":"bafyroot"}})",
       .cid = "bafyblob",
       .ipfsRoot = "bafyroot",
       .size = 5,
       .mimeType = "text/plain",
       .rootMissing = false},
      {.answer = R"({"blob":{"ref":{"$link":"bafyblob"},"mimeType":"text/plain","size":5}})",
       .cid = "bafyblob",
       .ipfsRoot = "bafyblob",
       .size = 5,
       .mimeType = "text/plain",
       .rootMissing = true},
      {.answer = R"({"blob":{"ref":{"$link":"bafyblob"},"mimeType":"text/plain","size":5},"ipfsRoot":null})",
       .cid = "bafyblob",
       .ipfsRoot = "bafyblob",
       .size = 5,
       .mimeType = "text/plain",
       .rootMissing = true},
      {.answer = R"({"blob":{"ref":{"$link":"bafyblob"},"size":0},"ipfsRoot":{"$link":""}})",
       .cid = "bafyblob",
       .ipfsRoot = "",
       .size = 0,
       .mimeType = "",
       .rootMissing = false},
      {.answer = R"({"blob":{"ref":{"$link":"bafyblob"}},"ipfsRoot":{}})",
       .cid = "bafyblob",
       .ipfsRoot = "",
       .size = 0,
       .mimeType = "",
       .rootMissing = false},
      {.answer = R"({})", .cid = "", .ipfsRoot = "", .size = 0, .mimeType = "", .rootMissing = true},
  };
  for (const Case& c : cases) {
    JsonReader reader{std::string_view(c.answer)};
    auto value = reader.next();
    ASSERT_TRUE(value);
    UploadResponse answer;
    ASSERT_TRUE(decodeJson(*value, answer)) << c.answer;
    FileRef record = fileRefFromUpload(answer, "https://oxel.example.com");
    EXPECT_EQ(record.type, "dev.oxel.file");
    EXPECT_EQ(record.cid.link, c.cid) << c.answer;
    EXPECT_EQ(record.ipfsRoot.link, c.ipfsRoot) << c.answer;
    EXPECT_EQ(record.size, c.size);
    EXPECT_EQ(record.mimeType, c.mimeType);
    EXPECT_EQ(record.providers, std::vector<std::string>{"https://oxel.example.com"});
    EXPECT_TRUE(record.tags.empty());
    // The record alone cannot show this: its root link is "" both for an empty ipfsRoot object and
    // for the answer {}, yet only the latter counts as missing.
    EXPECT_EQ(!answer.ipfsRoot, c.rootMissing) << c.answer;
  }
}

}  // namespace
}  // namespace oxel
