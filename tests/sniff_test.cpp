/*
 * Checks the content type that sniffContentType derives from the leading bytes of some data.
 * Tables of labelled samples feed one parameterized test, which passes each sample through a small
 * adapter and compares the result with the expected type. Many rows are near misses of a
 * neighbouring row, so they fix where a signature stops matching as well as what it matches.
 * Samples with embedded zero bytes need the string literal suffix, since a plain literal would end
 * at the first zero.
 */
#include "instance/sniff.h"

#include <string>

#include <gtest/gtest.h>

namespace oxel {
namespace {

using namespace std::string_literals;

// The span takes its length from the string, not from a terminator, so zero bytes inside a sample
// reach the sniffer. It only borrows the data, which outlives the call.
std::string sniff(const std::string& data) {
  return sniffContentType(std::span(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
}

// A first frame of MPEG-1 Layer III at 128 kbit/s and 44.1 kHz is 417 bytes
// long; a second header must follow exactly there.
std::string mp3Frames(std::size_t secondHeaderAt) {
  // The header itself takes four bytes, so the padding is four shorter than the requested offset
  // and the second header starts exactly at secondHeaderAt. With 417 there are 413 zero bytes in
  // between. An offset below 4 would wrap around in the subtraction.
  std::string data = "\xFF\xFB\x90\x00"s + std::string(secondHeaderAt - 4, '\0');
  return data + "\xFF\xFB\x90\x00"s;
}

// Shared start of the webm and matroska samples, which differ only in what follows it. It must
// stay defined above kAudioVideo, because objects in one source file are initialized in order of
// definition and that table copies it.
const std::string kEbmlHeader = "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08"s;

struct SniffCase {
  const char* label;
  std::string data;
  const char* type;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SniffCase. A failing case is then reported by its label instead of a dump of its bytes.
void PrintTo(const SniffCase& c, std::ostream* os) {
  *os << c.label;
}

class SniffTest : public ::testing::TestWithParam<SniffCase> {};

// The result is a std::string, so the comparison with the expected type goes by content and not by
// pointer.
TEST_P(SniffTest, GivesType) {
  EXPECT_EQ(sniff(GetParam().data), GetParam().type);
}

// HTML tags match in any case after leading white space, but only if a space or '>' follows the
// name. "<bold>" starts like the short tag "<b" yet goes on with a letter, and "<html" ends before
// any terminator, so both stay plain text. The XML declaration also allows leading white space but
// not another case, while the PDF mark must be the very first byte sequence.
const SniffCase kMarkup[] = {
    {.label = "doctype", .data = "<!DOCTYPE html>\n<html>", .type = "text/html; charset=utf-8"},
    {.label = "mixed case after white space", .data = " \t\r\n\f<HtMl lang=en>", .type = "text/html; charset=utf-8"},
    {.label = "comment", .data = "<!-- generated -->", .type = "text/html; charset=utf-8"},
    {.label = "short tag", .data = "<p>hello</p>", .type = "text/html; charset=utf-8"},
    {.label = "tag ended by space", .data = "<body class=x>", .type = "text/html; charset=utf-8"},
    {.label = "tag not terminated", .data = "<bold>", .type = "text/plain; charset=utf-8"},
    {.label = "tag at the very end", .data = "<html", .type = "text/plain; charset=utf-8"},
    {.label = "vertical tab is no white space", .data = "\v<html>", .type = "application/octet-stream"},
    {.label = "xml declaration", .data = "\n  <?xml version=\"1.0\"?>", .type = "text/xml; charset=utf-8"},
    {.label = "xml is case-sensitive", .data = "<?XML version=\"1.0\"?>", .type = "text/plain; charset=utf-8"},
    {.label = "pdf", .data = "%PDF-1.7\n%\xE2\xE3\xCF\xD3", .type = "application/pdf"},
    {.label = "pdf only at the start", .data = " %PDF-1.7", .type = "text/plain; charset=utf-8"},
    {.label = "postscript", .data = "%!PS-Adobe-3.0\n", .type = "application/postscript"},
};
// GoogleTest numbers the cases by their position in the table, so inserting a row shifts the test
// names of the rows after it.
INSTANTIATE_TEST_SUITE_P(Markup, SniffTest, ::testing::ValuesIn(kMarkup));

// Only the first 512 bytes count. After 512 letters the zero byte has index 512 and is ignored;
// after 511 it has index 511 and makes the data binary. After 510 spaces only "<h" of the tag is
// inside the limit, so no tag is recognized. The UTF-16 rows contain a zero byte too, but their
// byte order mark decides first.
const SniffCase kText[] = {
    {.label = "empty", .data = "", .type = "text/plain; charset=utf-8"},
    {.label = "plain text", .data = "hello world\r\n", .type = "text/plain; charset=utf-8"},
    {.label = "tab, form feed and escape", .data = "a\tb\fc\x1B[0m", .type = "text/plain; charset=utf-8"},
    {.label = "utf-8 letters", .data = "h\xC3\xA9llo", .type = "text/plain; charset=utf-8"},
    {.label = "nul byte", .data = "abc\0def"s, .type = "application/octet-stream"},
    {.label = "other control byte", .data = "abc\x01", .type = "application/octet-stream"},
    {.label = "utf-16be mark", .data = "\xFE\xFF\0h"s, .type = "text/plain; charset=utf-16be"},
    {.label = "utf-16le mark", .data = "\xFF\xFEh\0"s, .type = "text/plain; charset=utf-16le"},
    {.label = "utf-8 mark", .data = "\xEF\xBB\xBFhi", .type = "text/plain; charset=utf-8"},
    {.label = "binary byte after the first 512",
     .data = std::string(512, 'a') + '\0',
     .type = "text/plain; charset=utf-8"},
    {.label = "binary byte within the first 512",
     .data = std::string(511, 'a') + '\0',
     .type = "application/octet-stream"},
    {.label = "tag cut off at 512 bytes",
     .data = std::string(510, ' ') + "<html>",
     .type = "text/plain; charset=utf-8"},
};
INSTANTIATE_TEST_SUITE_P(Text, SniffTest, ::testing::ValuesIn(kText));

// The icon and cursor samples differ in their third byte yet share one type. The webp sample
// begins with the same RIFF mark as the avi and wave samples of the next table, so the kind after
// the size field has to decide.
const SniffCase kImages[] = {
    {.label = "icon", .data = "\0\0\1\0\1\0"s, .type = "image/x-icon"},
    {.label = "cursor", .data = "\0\0\2\0\1\0"s, .type = "image/x-icon"},
    {.label = "bmp", .data = "BM\x36\x00\x00\x00"s, .type = "image/bmp"},
    {.label = "gif87a", .data = "GIF87a\1\0"s, .type = "image/gif"},
    {.label = "gif89a", .data = "GIF89a\1\0"s, .type = "image/gif"},
    {.label = "webp", .data = "RIFF\x24\0\0\0WEBPVP8 "s, .type = "image/webp"},
    {.label = "png", .data = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, .type = "image/png"},
    {.label = "jpeg", .data = "\xFF\xD8\xFF\xE0\0\x10JFIF"s, .type = "image/jpeg"},
};
INSTANTIATE_TEST_SUITE_P(Images, SniffTest, ::testing::ValuesIn(kImages));

// The ftyp samples start with the box length: 0x14 is 20, the full size of the first one, while
// 0x40 claims 64 bytes for the same 20 and is refused. Their literals are split because the 'f' of
// "ftyp" would otherwise be read as another hex digit of the escape. A webm doc type may be padded
// with zeros in front but needs further data behind it. One byte of displacement, 418 for 417, is
// enough to reject the second MP3 header.
const SniffCase kAudioVideo[] = {
    {.label = "aiff", .data = "FORM\0\0\1\0AIFFCOMM"s, .type = "audio/aiff"},
    {.label = "id3", .data = "ID3\x03\0\0\0\0\0\0"s, .type = "audio/mpeg"},
    {.label = "ogg", .data = "OggS\0\2\0\0"s, .type = "application/ogg"},
    {.label = "midi", .data = "MThd\0\0\0\6\0\1"s, .type = "audio/midi"},
    {.label = "avi", .data = "RIFF\0\1\0\0AVI LIST"s, .type = "video/avi"},
    {.label = "wave", .data = "RIFF\x24\0\0\0WAVEfmt "s, .type = "audio/wave"},
    {.label = "riff of another kind", .data = "RIFF\x24\0\0\0XXXXfmt "s, .type = "application/octet-stream"},
    {.label = "mp4 major brand",
     .data = "\0\0\0\x14"
             "ftypmp42\0\0\0\0isom"s,
     .type = "video/mp4"},
    {.label = "mp4 compatible brand",
     .data = "\0\0\0\x18"
             "ftypisom\0\0\2\0iso2mp41"s,
     .type = "video/mp4"},
    {.label = "ftyp without mp4 brand",
     .data = "\0\0\0\x18"
             "ftypqt  \0\0\2\0qt  M4A "s,
     .type = "application/octet-stream"},
    {.label = "ftyp box longer than the data",
     .data = "\0\0\0\x40"
             "ftypmp42\0\0\0\0isom"s,
     .type = "application/octet-stream"},
    {.label = "webm", .data = kEbmlHeader + "\x42\x82\x84webm\x42\x87\x81\x02"s, .type = "video/webm"},
    {.label = "webm doc type padded", .data = kEbmlHeader + "\x42\x82\x86\0\0webm\x42\x87"s, .type = "video/webm"},
    {.label = "matroska", .data = kEbmlHeader + "\x42\x82\x88matroska\x42\x87"s, .type = "application/octet-stream"},
    {.label = "webm doc type at the very end",
     .data = kEbmlHeader + "\x42\x82\x84webm"s,
     .type = "application/octet-stream"},
    {.label = "mp3 two frames", .data = mp3Frames(417), .type = "audio/mpeg"},
    {.label = "mp3 second frame misplaced", .data = mp3Frames(418), .type = "application/octet-stream"},
    {.label = "mp3 lone frame header", .data = "\xFF\xFB\x90\x00\0\0\0\0"s, .type = "application/octet-stream"},
};
INSTANTIATE_TEST_SUITE_P(AudioVideo, SniffTest, ::testing::ValuesIn(kAudioVideo));

// The embedded OpenType mark "LP" sits at offset 34, behind 34 arbitrary bytes, so other formats
// can hold it by chance. In the zip sample 4 signature bytes, 26 zeros and "src/" also add up to
// 34, which puts the "LP" of the file name right there; the zip signature must still win.
const SniffCase kFontsAndArchives[] = {
    {.label = "embedded opentype", .data = std::string(34, '\0') + "LP\1\0"s, .type = "application/vnd.ms-fontobject"},
    {.label = "truetype", .data = "\0\1\0\0\0\x0A"s, .type = "font/ttf"},
    {.label = "opentype", .data = "OTTO\0\x0A"s, .type = "font/otf"},
    {.label = "collection", .data = "ttcf\0\1"s, .type = "font/collection"},
    {.label = "woff", .data = "wOFF\0\1\0\0"s, .type = "font/woff"},
    {.label = "woff2", .data = "wOF2\0\1\0\0"s, .type = "font/woff2"},
    {.label = "gzip", .data = "\x1F\x8B\x08\0\0\0\0\0"s, .type = "application/x-gzip"},
    {.label = "zip", .data = "PK\3\4\x14\0"s, .type = "application/zip"},
    {.label = "zip whose name holds the font mark",
     .data = "PK\3\4" + std::string(26, '\0') + "src/LP.c"s,
     .type = "application/zip"},
    {.label = "rar", .data = "Rar!\x1A\x07\0\xCF"s, .type = "application/x-rar-compressed"},
    {.label = "wasm", .data = "\0asm\1\0\0\0"s, .type = "application/wasm"},
};
INSTANTIATE_TEST_SUITE_P(FontsAndArchives, SniffTest, ::testing::ValuesIn(kFontsAndArchives));

}  // namespace
}  // namespace oxel
