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
  const Case cases[] = {
      {R"({"file":"a","mimeType":"t/x","tags":[]})", {}},
      {R"({"FILE":"a","MimeType":"t/x","Tags":[]})", {}},  // keys match by letter case too
      {R"({"file":"a","tag":"v1"})", {R"(unknown key "tag"; did you mean "tags"?)"}},
      {R"({"file":"a","mime":"t/x"})", {R"(unknown key "mime"; did you mean "mimeType"?)"}},
      {R"({"path":"a"})", {R"(unknown key "path"; did you mean "file"?)"}},
      {R"({"file":"a","content-type":"t/x"})", {R"(unknown key "content-type"; did you mean "mimeType"?)"}},
      {R"({"file":"a","mimetyp":"t/x"})", {R"(unknown key "mimetyp"; did you mean "mimeType"?)"}},
      {R"({"files":"a"})", {R"(unknown key "files"; did you mean "file"?)"}},
      {R"({"file":"a","owner":"me"})", {R"(unknown key "owner"; an entry has "file", "mimeType" and "tags")"}},
      {R"({"file":"a","tga":[],"x\u001b":1})",
       {R"(unknown key "tga"; did you mean "tags"?)",
        R"(unknown key "x\x1b"; an entry has "file", "mimeType" and "tags")"}},
      {"null", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(unknownKeyNotes(Json::parse(c.entry)), c.notes);
  }
}

}  // namespace
}  // namespace oxel
