/*
 * Checks how a MIME type is chosen for a file: an override wins, then the extension of the name,
 * then the file's leading bytes. The table tests load an ExtensionTable from lists written to a
 * temporary directory and compare it through expectLookups, so they cover both what a list adds
 * and what it must leave out. The detection tests work on real descriptors, because detectMimeType
 * reads from the one it is given and has to leave its offset at the start for the next reader.
 */
#include "instance/mime.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/io.h"
#include "process.h"

namespace oxel {
namespace {

using namespace std::string_literals;
using testing::TempDir;

// An expected answer of the table. An empty `type` demands that the extension is unknown, so a
// list line that should have been skipped fails the test too.
struct Lookup {
  const char* extension;
  std::optional<std::string> type;
};

void expectLookups(const ExtensionTable& table, std::initializer_list<Lookup> lookups) {
  for (const Lookup& lookup : lookups) {
    EXPECT_EQ(typeByExtension(table, lookup.extension), lookup.type) << lookup.extension;
  }
}

TEST(ExtensionOf, ScansBackToTheFirstDotOrSlash) {
  struct Case {
    const char* name;
    const char* extension;
  };
  // The scan runs from the end, so in "release.d/README" it meets the slash before the dot and the
  // dot in the directory name does not count. A trailing dot gives ".", which is not the same as
  // no extension.
  const Case cases[] = {
      {.name = "photo.jpg", .extension = ".jpg"},
      {.name = "archive.tar.gz", .extension = ".gz"},
      {.name = ".bashrc", .extension = ".bashrc"},
      {.name = "notes.", .extension = "."},
      {.name = "README", .extension = ""},
      {.name = "release.d/README", .extension = ""},
      {.name = "a.b/c.TXT", .extension = ".TXT"},
      {.name = "dir.d/", .extension = ""},
      {.name = "", .extension = ""},
  };
  for (const Case& c : cases) EXPECT_EQ(extensionOf(c.name), c.extension) << c.name;
}

TEST(ExtensionTable, BuiltinTypesMatchAsWrittenThenInLowerCase) {
  // With no list files given, the expected answers do not depend on what is installed on the
  // machine.
  ExtensionTable table = loadExtensionTable({}, {});
  expectLookups(table, {
                           {".html", "text/html"},
                           {".HTML", "text/html"},
                           {".JpG", "image/jpeg"},
                           {".webm", "audio/webm"},
                           {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
                           {".tar", std::nullopt},
                           {".", std::nullopt},
                       });
}

class ExtensionTableFiles : public ::testing::Test {
 protected:
  TempDir dir;
  // A path that is never written. The tests put it among the list files to show that an absent one
  // is skipped without an error.
  std::string missing = dir.file("missing");
};

// What the table already holds stays: .txt remains text/plain and .dup keeps its first entry.
// Parameters and the space around the type are cut off, so .par gives plain text/x-params.
// Patterns with wildcards, names without "*.", and lines with a missing field add nothing.
TEST_F(ExtensionTableFiles, Globs2AddsOnlyUnknownPlainExtensions) {
  std::string globs = dir.write("globs2",
                                "# 50:text/x-comment:*.cmt\n"
                                "60:text/x-first:*.dup\n"
                                "50:text/x-second:*.dup\n"
                                "50:application/x-not-text:*.txt\n"
                                "50:text/x-params ; charset=latin1 :*.par\n"
                                "50:text/x-upper:*.UP:cs\n"
                                "50:text/x-joined:*.tar.xz\n"
                                "50:text/x-wild:*.ab?\n"
                                "50:text/x-wild:*.[ch]\n"
                                "50:text/x-wild:*.*\n"
                                "50:text/x-name:Makefile\n"
                                "50:text/x-empty:*.\n"
                                "50::*.notype\n"
                                "garbage without fields\n"
                                "50:text/x-short\n");
  std::string later = dir.write("globs2-later", "50:text/x-later:*.later\n");
  std::string mimeTypes = dir.write("mime.types", "text/x-mime-types mt\n");
  // Only the first list that can be read counts: `missing` is passed over, `globs` is used, and
  // `later` is ignored. Because a globs2 file was found, mime.types is not used either, which
  // .later and .mt prove.
  std::vector<std::string_view> globs2Files{missing, globs, later};
  std::vector<std::string_view> mimeTypesFiles{mimeTypes};
  ExtensionTable table = loadExtensionTable(globs2Files, mimeTypesFiles);
  // An extension is stored as written and the fallback goes to lower case only, so .UP is found
  // but .up is not. A compound one such as .tar.xz is an entry of its own and says nothing about
  // .xz.
  expectLookups(table, {
                           {".dup", "text/x-first"},
                           {".txt", "text/plain"},
                           {".par", "text/x-params"},
                           {".UP", "text/x-upper"},
                           {".up", std::nullopt},
                           {".xz", std::nullopt},
                           {".tar.xz", "text/x-joined"},
                           {".cmt", std::nullopt},
                           {".ab", std::nullopt},
                           {".ab?", std::nullopt},
                           {".c", std::nullopt},
                           {".", std::nullopt},
                           {".notype", std::nullopt},
                           {".later", std::nullopt},
                           {".mt", std::nullopt},
                       });
}

// The rule here is the reverse of the one for globs2: later entries replace earlier ones, even
// built-in ones, as .pdf shows. A "#" ends the line wherever it stands, so `dup` before it counts
// and `rest` after it does not.
TEST_F(ExtensionTableFiles, MimeTypesReadOnlyWithoutGlobs2AndLaterEntriesWin) {
  std::string first = dir.write("first.types",
                                "# text/x-comment cmt\n"
                                "text/x-one\tone  dup # rest ignored\n"
                                "application/x-pdf-alt pdf\n"
                                "text/x-a same\n"
                                "text/x-b same\n"
                                "text/x-params;charset=utf-8 prm\n"
                                "   \n"
                                "text/x-lonely\n");
  std::string second = dir.write("second.types", "text/x-two dup\n");
  std::vector<std::string_view> globs2Files{missing};
  // All readable files of this kind are merged, and the missing one in the middle does not end the
  // loading: .dup comes from the second file while .one still comes from the first.
  std::vector<std::string_view> mimeTypesFiles{first, missing, second};
  ExtensionTable table = loadExtensionTable(globs2Files, mimeTypesFiles);
  expectLookups(table, {
                           {".one", "text/x-one"},
                           {".dup", "text/x-two"},
                           {".pdf", "application/x-pdf-alt"},
                           {".same", "text/x-b"},
                           {".prm", "text/x-params"},
                           {".ONE", "text/x-one"},
                           {".cmt", std::nullopt},
                           {".rest", std::nullopt},
                           {".ignored", std::nullopt},
                           {".txt", "text/plain"},
                       });
}

class DetectMimeType : public ::testing::Test {
 protected:
  // Detects the type of a file written under `name` in the temporary
  // directory, passing the name as the user would have typed it.
  std::string detect(const std::string& name, const std::string& content, std::string_view override = "") {
    auto fd = openForReading(dir.write(name, content));
    // The error text is returned in place of a type, so a failed open shows up in the comparison
    // of the calling test.
    if (!fd) return "open failed: " + fd.error().text();
    return detectMimeType(fd->get(), name, override);
  }

  TempDir dir;
};

TEST_F(DetectMimeType, ExtensionFirstThenContent) {
  struct Case {
    const char* name;
    // A std::string, since the ELF and PNG contents hold zero bytes that would end a C string. The
    // "\x7F" stands apart from "ELF" below because the E would otherwise be read as another hex
    // digit.
    std::string content;
    const char* type;
  };
  // The charset tells which way a text type was found: "text/plain" comes from the table,
  // "text/plain; charset=utf-8" from the content. The PDF bytes in page.html lose to the
  // extension, while .bashrc and "page." have extensions the table does not know and so fall
  // through to the content.
  const Case cases[] = {
      {.name = "notes.txt", .content = "hello\n", .type = "text/plain"},
      {.name = "notes.TXT", .content = "hello\n", .type = "text/plain"},
      {.name = "page.html", .content = "%PDF-1.7\n", .type = "text/html"},
      {.name = "notes", .content = "hello\n", .type = "text/plain; charset=utf-8"},
      {.name = "empty/notes", .content = "", .type = "text/plain; charset=utf-8"},
      {.name = "dir.d/data",
       .content = "\x7F"
                  "ELF\2\1\1\0\0\0"s,
       .type = "application/octet-stream"},
      {.name = ".bashrc", .content = "export EDITOR=vi\n", .type = "text/plain; charset=utf-8"},
      {.name = "page.", .content = "<html><body>", .type = "text/html; charset=utf-8"},
      {.name = "image.unknownext", .content = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, .type = "image/png"},
  };
  for (const Case& c : cases) EXPECT_EQ(detect(c.name, c.content), c.type) << c.name;
}

TEST_F(DetectMimeType, OverrideIsTakenExactlyAsGiven) {
  for (std::string_view override : {"image/x-custom; q=1", "  text/plain ; charset=latin1 ", "not a type"}) {
    // Both the name and the bytes point to another type here, yet the override comes back
    // untrimmed and unchecked, even when it is no type at all.
    EXPECT_EQ(detect("photo.jpg", "\x89PNG\r\n\x1A\n"s, override), override);
  }
}

TEST_F(DetectMimeType, SniffsOnlyTheStartAndRewinds) {
  // The letters fill the first 512 bytes, so the zero byte sits at offset 512, just behind the
  // part that may influence the result. The "s" suffix keeps the literal from ending at that
  // leading zero.
  std::string content = std::string(512, 'a') + "\0\1\2 binary after the sniffed part"s;
  auto fd = openForReading(dir.write("notes", content));
  ASSERT_TRUE(fd) << fd.error().text();

  EXPECT_EQ(detectMimeType(fd->get(), "notes", ""), "text/plain; charset=utf-8");

  // Asking for the current offset without moving it shows the rewind itself; the read below then
  // shows that the whole content is still there from its first byte.
  EXPECT_EQ(lseek(fd->get(), 0, SEEK_CUR), 0);
  std::string reread(content.size(), '\0');
  ASSERT_EQ(read(fd->get(), reread.data(), reread.size()), static_cast<ssize_t>(content.size()));
  EXPECT_EQ(reread, content);
}

}  // namespace
}  // namespace oxel
