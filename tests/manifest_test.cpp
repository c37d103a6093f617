/*
 * Feeds whole manifests through a JsonReader into a ManifestCursor and compares the items as flat
 * text, label first. This shows in one list how entries are numbered, which line each is said to
 * begin on, and whether reading goes on after a bad one.
 */
#include "cli/manifest.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace oxel {
namespace {

// What a cursor made of a manifest: "number@line file" or "number@line !error".
std::vector<std::string> readAll(std::string_view manifest) {
  JsonReader reader(manifest);
  ManifestCursor cursor(reader);
  std::vector<std::string> out;
  while (std::optional<ManifestItem> item = cursor.next()) {
    // The exclamation mark keeps an error apart from a file name, as both end up in the same kind
    // of string.
    std::string what = item->entry ? item->entry->file : "!" + item->entry.error().text();
    out.push_back(item->label() + " " + what);
  }
  return out;
}

TEST(ManifestCursor, NumbersEntriesAndNamesTheirLinesPastBadOnes) {
  struct Case {
    const char* name;
    std::string manifest;
    std::vector<std::string> items;
  };
  // A bad entry uses up its number, so the good one after three bad ones is entry 5. The offset 35
  // counts from the start of the manifest: the first two lines take 25 bytes, and the o of nope is
  // ten further on, where the word stops matching null. An unclosed value is the last item, since
  // it runs to the end of the input.
  const Case cases[] = {
      {.name = "one per line, blank lines between",
       .manifest = "{\"file\":\"a\"}\n\n{\"file\":\"b\"}\n",
       .items = {"batch entry 1 (line 1) a", "batch entry 2 (line 3) b"}},
      {.name = "two on a line, one over three lines",
       .manifest = "{\"file\":\"a\"} {\"file\":\"b\"}\n{\n \"file\": \"c\"\n}\n",
       .items = {"batch entry 1 (line 1) a", "batch entry 2 (line 1) b", "batch entry 3 (line 2) c"}},
      {.name = "bad values are reported and passed",
       .manifest = "{\"file\":\"a\"}\n{\"tags\":[]}\n{\"file\": nope}\n{\"file\":7}\n{\"file\":\"e\"}\n",
       .items =
           {"batch entry 1 (line 1) a", "batch entry 2 (line 2) !names no file",
            "batch entry 3 (line 3) !invalid JSON at offset 35: syntax error while parsing value - invalid literal",
            "batch entry 4 (line 4) !member \"file\": expected a string, got a number", "batch entry 5 (line 5) e"}},
      {.name = "an unclosed value ends the reading",
       .manifest = "{\"file\":\"a\"}\n\n{\"file\":\"b\"\n",
       .items = {"batch entry 1 (line 1) a", "batch entry 2 (line 3) !unexpected EOF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(c.manifest), c.items);
  }
}

}  // namespace
}  // namespace oxel
