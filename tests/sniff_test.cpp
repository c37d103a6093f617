#include "instance/sniff.h"

#include <string>

#include <gtest/gtest.h>

namespace oxel {
namespace {

using namespace std::string_literals;

std::string sniff(const std::string& data) {
  return sniffContentType(std::span(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
}

// A first frame of MPEG-1 Layer III at 128 kbit/s and 44.1 kHz is 417 bytes
// long; a second header must follow exactly there.
std::string mp3Frames(std::size_t secondHeaderAt) {
  std::string data = "\xFF\xFB\x90\x00"s + std::string(secondHeaderAt - 4, '\0');
  return data + "\xFF\xFB\x90\x00"s;
}

const std::string kEbmlHeader = "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08"s;

struct SniffCase {
  const char* label;
  std::string data;
  const char* type;
};

void PrintTo(const SniffCase& c, std::ostream* os) {
  *os << c.label;
}

class SniffTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, GivesType) {
  EXPECT_EQ(sniff(GetParam().data), GetParam().type);
}

const SniffCase kMarkup[] = {
    {"doctype", "<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
    {"mixed case after white space", " \t\r\n\f<HtMl lang=en>", "text/html; charset=utf-8"},
    {"comment", "<!-- generated -->", "text/html; charset=utf-8"},
    {"short tag", "<p>hello</p>", "text/html; charset=utf-8"},
    {"tag ended by space", "<body class=x>", "text/html; charset=utf-8"},
    {"tag not terminated", "<bold>", "text/plain; charset=utf-8"},
    {"tag at the very end", "<html", "text/plain; charset=utf-8"},
    {"vertical tab is no white space", "\v<html>", "application/octet-stream"},
    {"xml declaration", "\n  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"xml is case-sensitive", "<?XML version=\"1.0\"?>", "text/plain; charset=utf-8"},
    {"pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3", "application/pdf"},
    {"pdf only at the start", " %PDF-1.7", "text/plain; charset=utf-8"},
    {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
};
INSTANTIATE_TEST_SUITE_P(Markup, SniffTest, ::testing::ValuesIn(kMarkup));

const SniffCase kText[] = {
    {"empty", "", "text/plain; charset=utf-8"},
    {"plain text", "hello world\r\n", "text/plain; charset=utf-8"},
    {"tab, form feed and escape", "a\tb\fc\x1B[0m", "text/plain; charset=utf-8"},
    {"utf-8 letters", "h\xC3\xA9llo", "text/plain; charset=utf-8"},
    {"nul byte", "abc\0def"s, "application/octet-stream"},
    {"other control byte", "abc\x01", "application/octet-stream"},
    {"utf-16be mark", "\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
    {"utf-16le mark", "\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
    {"utf-8 mark", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
    {"binary byte after the first 512", std::string(512, 'a') + '\0', "text/plain; charset=utf-8"},
    {"binary byte within the first 512", std::string(511, 'a') + '\0', "application/octet-stream"},
    {"tag cut off at 512 bytes", std::string(510, ' ') + "<html>", "text/plain; charset=utf-8"},
};
INSTANTIATE_TEST_SUITE_P(Text, SniffTest, ::testing::ValuesIn(kText));

const SniffCase kImages[] = {
    {"icon", "\0\0\1\0\1\0"s, "image/x-icon"},
    {"cursor", "\0\0\2\0\1\0"s, "image/x-icon"},
    {"bmp", "BM\x36\x00\x00\x00"s, "image/bmp"},
    {"gif87a", "GIF87a\1\0"s, "image/gif"},
    {"gif89a", "GIF89a\1\0"s, "image/gif"},
    {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
    {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
    {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
};
INSTANTIATE_TEST_SUITE_P(Images, SniffTest, ::testing::ValuesIn(kImages));

const SniffCase kAudioVideo[] = {
    {"aiff", "FORM\0\0\1\0AIFFCOMM"s, "audio/aiff"},
    {"id3", "ID3\x03\0\0\0\0\0\0"s, "audio/mpeg"},
    {"ogg", "OggS\0\2\0\0"s, "application/ogg"},
    {"midi", "MThd\0\0\0\6\0\1"s, "audio/midi"},
    {"avi", "RIFF\0\1\0\0AVI LIST"s, "video/avi"},
    {"wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
    {"riff of another kind", "RIFF\x24\0\0\0XXXXfmt "s, "application/octet-stream"},
    {"mp4 major brand",
     "\0\0\0\x14"
     "ftypmp42\0\0\0\0isom"s,
     "video/mp4"},
    {"mp4 compatible brand",
     "\0\0\0\x18"
     "ftypisom\0\0\2\0iso2mp41"s,
     "video/mp4"},
    {"ftyp without mp4 brand",
     "\0\0\0\x18"
     "ftypqt  \0\0\2\0qt  M4A "s,
     "application/octet-stream"},
    {"ftyp box longer than the data",
     "\0\0\0\x40"
     "ftypmp42\0\0\0\0isom"s,
     "application/octet-stream"},
    {"webm", kEbmlHeader + "\x42\x82\x84webm\x42\x87\x81\x02"s, "video/webm"},
    {"webm doc type padded", kEbmlHeader + "\x42\x82\x86\0\0webm\x42\x87"s, "video/webm"},
    {"matroska", kEbmlHeader + "\x42\x82\x88matroska\x42\x87"s, "application/octet-stream"},
    {"webm doc type at the very end", kEbmlHeader + "\x42\x82\x84webm"s, "application/octet-stream"},
    {"mp3 two frames", mp3Frames(417), "audio/mpeg"},
    {"mp3 second frame misplaced", mp3Frames(418), "application/octet-stream"},
    {"mp3 lone frame header", "\xFF\xFB\x90\x00\0\0\0\0"s, "application/octet-stream"},
};
INSTANTIATE_TEST_SUITE_P(AudioVideo, SniffTest, ::testing::ValuesIn(kAudioVideo));

const SniffCase kFontsAndArchives[] = {
    {"embedded opentype", std::string(34, '\0') + "LP\1\0"s, "application/vnd.ms-fontobject"},
    {"truetype", "\0\1\0\0\0\x0A"s, "font/ttf"},
    {"opentype", "OTTO\0\x0A"s, "font/otf"},
    {"collection", "ttcf\0\1"s, "font/collection"},
    {"woff", "wOFF\0\1\0\0"s, "font/woff"},
    {"woff2", "wOF2\0\1\0\0"s, "font/woff2"},
    {"gzip", "\x1F\x8B\x08\0\0\0\0\0"s, "application/x-gzip"},
    {"zip", "PK\3\4\x14\0"s, "application/zip"},
    {"zip whose name holds the font mark", "PK\3\4" + std::string(26, '\0') + "src/LP.c"s, "application/zip"},
    {"rar", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
    {"wasm", "\0asm\1\0\0\0"s, "application/wasm"},
};
INSTANTIATE_TEST_SUITE_P(FontsAndArchives, SniffTest, ::testing::ValuesIn(kFontsAndArchives));

}  // namespace
}  // namespace oxel
