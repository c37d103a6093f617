/*
 * Passes JSON batch entries to unknownKeyNotes and compares the whole list of notes, so a missing,
 * extra or reordered note fails as much as a wrong word does.
 */
#include "cli/batch.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace oxel {
namespace {

TEST(UnknownKeyNotes, NameEachUnknownKeyWithTheKnownOneItMostLikelyMeans) {
  struct Case {
    const char* entry;
    std::vector<std::string> notes;
  };
  // A key near a known one in spelling ("tga") or in meaning ("path") gets that one as a
  // suggestion; "owner" is near none, so its note lists the known keys instead. The escape
  // character in the last key must come out as the visible text \x1b, and null, which has no keys,
  // gives no notes.
  const Case cases[] = {
      {.entry = R"({"file":"a","mimeType":"t/x","tags":[]})", .notes = {}},
      {.entry = R"({"FILE":"a","MimeType":"t/x","Tags":[]})", .notes = {}},  // keys match by letter case too
      {.entry = R"({"file":"a","tag":"v1"})", .notes = {R"(unknown key "tag"; did you mean "tags"?)"}},
      {.entry = R"({"file":"a","mime":"t/x"})", .notes = {R"(unknown key "mime"; did you mean "mimeType"?)"}},
      {.entry = R"({"path":"a"})", .notes = {R"(unknown key "path"; did you mean "file"?)"}},
      {.entry = R"({"file":"a","content-type":"t/x"})",
       .notes = {R"(unknown key "content-type"; did you mean "mimeType"?)"}},
      {.entry = R"({"file":"a","mimetyp":"t/x"})", .notes = {R"(unknown key "mimetyp"; did you mean "mimeType"?)"}},
      {.entry = R"({"files":"a"})", .notes = {R"(unknown key "files"; did you mean "file"?)"}},
      {.entry = R"({"file":"a","owner":"me"})",
       .notes = {R"(unknown key "owner"; an entry has "file", "mimeType" and "tags")"}},
      {.entry = R"({"file":"a","tga":[],"x\u001b":1})",
       .notes = {R"(unknown key "tga"; did you mean "tags"?)",
                 R"(unknown key "x\x1b"; an entry has "file", "mimeType" and "tags")"}},
      {.entry = "null", .notes = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(unknownKeyNotes(Json::parse(c.entry)), c.notes);
  }
}

}  // namespace
}  // namespace oxel
