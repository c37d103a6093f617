/*
 * Checks which blobs a file of earlier upload records proves to be on a given instance. Records
 * are read through a JsonReader and kept only if their providers name that instance; lookups then
 * go by CID and size together, or by size alone. A value that is no file reference fails the whole
 * reading, while a last record cut short merely ends it.
 */
#include "instance/recorded_content.h"

#include <gtest/gtest.h>

namespace oxel {
namespace {

// Matched against each record's providers; being one of several is enough.
constexpr const char* kHere = "https://oxel.example.com";

TEST(RecordedContent, KeepsWhatRecordsSayThisInstanceHolds) {
  // One record per line, one indented, and one of another instance.
  const std::string records =
      R"({"$type":"dev.oxel.file","cid":{"$link":"bafkreione"},"size":1,"providers":["https://oxel.example.com"]})"
      "\n"
      "{\n  \"cid\": {\n    \"$link\": \"bafkreitwo\"\n  },\n  \"size\": 2,\n  \"providers\": [\n"
      "    \"https://elsewhere.example\",\n    \"https://oxel.example.com\"\n  ]\n}\n"
      R"({"cid":{"$link":"bafkreithree"},"size":3,"providers":["https://elsewhere.example"]})"
      "\n";
  JsonReader reader(records);
  auto recorded = RecordedContent::read(reader, kHere);
  ASSERT_TRUE(recorded) << recorded.error().text();
  EXPECT_TRUE(recorded->holds({"bafkreione", 1}));
  EXPECT_TRUE(recorded->holds({"bafkreitwo", 2}));
  EXPECT_FALSE(recorded->holds({"bafkreithree", 3})) << "recorded for another instance";
  EXPECT_FALSE(recorded->holds({"bafkreione", 2})) << "same CID, other size";
  EXPECT_TRUE(recorded->holdsSize(2));
  // Size 3 appears only in the record of the other instance, so that record must not count for
  // sizes either.
  EXPECT_FALSE(recorded->holdsSize(3));
}

const std::string kOne = R"({"cid":{"$link":"bafkreione"},"size":1,"providers":["https://oxel.example.com"]})"
                         "\n";

TEST(RecordedContent, AValueThatIsNoRecordFailsNamingItsLine) {
  struct Case {
    std::string records;
    std::string error;
  };
  const Case cases[] = {
      {.records = kOne + "\n{\"size\":\"big\"}\n",
       .error = "record 2 (line 3): member \"size\": expected an integer, got a string"},
      {.records = kOne + "[1]\n", .error = "record 2 (line 2): expected an object, got an array"},
      {.records = kOne + "{\"size\":1}\n",
       .error = "record 2 (line 2): not a file reference: it has no \"cid\" (records are what upload prints)"},
      {.records = "{\"file\":\"dist/a.tgz\",\"tags\":[]}\n",
       .error = "record 1 (line 1): not a file reference: it has no \"cid\" (records are what upload prints)"},
  };
  for (const Case& c : cases) {
    JsonReader reader(c.records);
    auto recorded = RecordedContent::read(reader, kHere);
    ASSERT_FALSE(recorded) << c.records;
    EXPECT_EQ(recorded.error().text(), c.error);
  }
}

// A run stopped partway, or a full disk, leaves the last record cut short:
// the records before it still count, so that the run can be completed.
TEST(RecordedContent, ALastRecordCutShortEndsTheReadingThere) {
  // The cut falls inside the "providers" key, after a complete CID and size. Those must not be
  // used, as nothing yet says which instance holds the blob.
  JsonReader reader(kOne + R"({"cid":{"$link":"bafkreitwo"},"size":2,"provi)");
  auto recorded = RecordedContent::read(reader, kHere);
  ASSERT_TRUE(recorded) << recorded.error().text();
  EXPECT_TRUE(recorded->holds({"bafkreione", 1}));
  EXPECT_FALSE(recorded->holdsSize(2));
  EXPECT_EQ(recorded->cutShortAt(), 2u);

  // A file that ends after a complete record reports no cut, which tells a finished run from a
  // broken one.
  JsonReader whole(kOne);
  EXPECT_EQ(RecordedContent::read(whole, kHere)->cutShortAt(), std::nullopt);
}

}  // namespace
}  // namespace oxel
