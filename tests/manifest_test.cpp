/*
 * Checks how a batch manifest is split into numbered entries and how keys that an entry does not
 * define are reported. Manifest text goes through JsonReader into ManifestReader, and readAll
 * flattens the items that come out into strings, so that a case is one list holding entries,
 * errors and warnings in order. The second half calls unknownKeyNotes directly on parsed JSON,
 * where the notes carry no entry number or line. Messages are compared whole, so a change of
 * wording in the reader has to be made here too.
 */
#include "cli/manifest.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace oxel {
namespace {

// What a reader made of a manifest: "batch entry N (line L) file", or the
// error, which names the entry itself, behind "!"; each warning behind "~".
std::vector<std::string> readAll(std::string_view manifest, bool strict = false) {
  // Declared before the ManifestReader built on it, and so destroyed after it.
  JsonReader reader(manifest);
  ManifestReader entries(reader, strict);
  std::vector<std::string> out;
  // Only an empty optional ends the loop. A bad entry is still an item, with an error in place of
  // its entry, so the entries after it are read as well.
  while (std::optional<ManifestItem> item = entries.next()) {
    // Warnings go first and do not depend on the entry being good: {"tags":[],"x":1} gives a "~"
    // line for "x" and then a "!" line for the missing file.
    for (const std::string& warning : item->warnings) out.push_back("~" + warning);
    out.push_back(item->entry ? item->label() + " " + item->entry->file : "!" + item->entry.error().text());
  }
  return out;
}

TEST(ManifestReader, NumbersEntriesAndNamesTheirLinesPastBadOnes) {
  struct Case {
    const char* name;
    std::string manifest;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {.name = "one per line, blank lines between",
       .manifest = "{\"file\":\"a\"}\n\n{\"file\":\"b\"}\n",
       .items = {"batch entry 1 (line 1) a", "batch entry 2 (line 3) b"}},
      {.name = "two on a line, one over three lines",
       .manifest = "{\"file\":\"a\"} {\"file\":\"b\"}\n{\n \"file\": \"c\"\n}\n",
       .items = {"batch entry 1 (line 1) a", "batch entry 2 (line 1) b", "batch entry 3 (line 2) c"}},
      {.name = "bad values are reported and passed",
       .manifest = "{\"file\":\"a\"}\n{\"tags\":[]}\n{\"file\": nope}\n{\"file\":7}\n{\"file\":\"e\"}\n",
       .items = {"batch entry 1 (line 1) a", "!batch entry 2 (line 2) names no file",
                 "!reading batch entry 3 (line 3): invalid JSON at offset 35: syntax error while parsing value - "
                 "invalid literal",
                 "!reading batch entry 4 (line 4): member \"file\": expected a string, got a number",
                 "batch entry 5 (line 5) e"}},
      {.name = "an unclosed value ends the reading",
       .manifest = "{\"file\":\"a\"}\n\n{\"file\":\"b\"\n",
       .items = {"batch entry 1 (line 1) a", "!reading batch entry 2 (line 3): unexpected EOF"}},
      {.name = "text that begins no value is passed to the end of its line",
       .manifest = "{\"file\":\"a\"}\n@ stray\n{\"file\":\"b\"}\n{\"file\":\"c\"}\n",
       .items = {"batch entry 1 (line 1) a",
                 "!reading batch entry 2 (line 2): invalid character '@' at offset 13, looking for the beginning of "
                 "a value",
                 "batch entry 3 (line 3) b", "batch entry 4 (line 4) c"}},
      {.name = "unknown keys are warnings that name the entry",
       .manifest = "{\"file\":\"a\",\"tag\":[\"v1\"]}\n{\"tags\":[],\"x\":1}\n",
       .items = {"~batch entry 1 (line 1): unknown key \"tag\"; did you mean \"tags\"?", "batch entry 1 (line 1) a",
                 "~batch entry 2 (line 2): unknown key \"x\"; an entry has \"file\", \"mimeType\" and \"tags\"",
                 "!batch entry 2 (line 2) names no file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(c.manifest), c.items);
  }
}

// --strict: a key an entry does not define is what is wrong with it.
TEST(ManifestReader, AStrictReaderTakesAnUnknownKeyForTheEntrysFault) {
  // The message is the same as the lenient reader's warning, but it now replaces the entry: there
  // is no "~" line and no file for entry 1. Entry 2 is still read, so stopping the batch is left
  // to the caller.
  EXPECT_EQ(readAll("{\"file\":\"a\",\"tag\":[\"v1\"]}\n{\"file\":\"b\"}\n", true),
            (std::vector<std::string>{"!batch entry 1 (line 1): unknown key \"tag\"; did you mean \"tags\"?",
                                      "batch entry 2 (line 2) b"}));
}

TEST(UnknownKeyNotes, NameEachUnknownKeyWithTheKnownOneItMostLikelyMeans) {
  struct Case {
    const char* entry;
    std::vector<std::string> notes;
  };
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
