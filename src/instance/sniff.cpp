#include "instance/sniff.h"
#include "base/ascii.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>

namespace oxel {
namespace {

using namespace std::string_view_literals;

using Bytes = std::span<const unsigned char>;
using Sniffed = std::optional<std::string_view>;

// A byte signature at the start of the data. Where the mask is given, only the
// bits it sets are compared (the pattern holds zeros elsewhere); an empty mask
// compares every byte whole.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool isTagTerminating(unsigned char c) {
  return c == ' ' || c == '>';
}

bool isBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool hasAt(Bytes data, std::size_t offset, std::string_view text) {
  if (offset > data.size() || data.size() - offset < text.size()) return false;
  return std::equal(text.begin(), text.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char want, unsigned char got) { return static_cast<unsigned char>(want) == got; });
}

bool matches(Bytes data, const Signature& signature) {
  if (signature.mask.empty()) return hasAt(data, 0, signature.pattern);
  if (data.size() < signature.pattern.size()) return false;
  for (std::size_t i = 0; i < signature.pattern.size(); ++i) {
    auto mask = static_cast<unsigned char>(signature.mask[i]);
    if ((data[i] & mask) != static_cast<unsigned char>(signature.pattern[i])) return false;
  }
  return true;
}

Sniffed firstMatch(Bytes data, std::span<const Signature> signatures) {
  for (const Signature& signature : signatures) {
    if (matches(data, signature)) return signature.type;
  }
  return std::nullopt;
}

// Markup may follow white space, so that a page beginning with a blank line
// is still recognised.
Bytes skipWhitespace(Bytes data) {
  auto first = std::find_if_not(data.begin(), data.end(), isWhitespace);
  return data.subspan(static_cast<std::size_t>(first - data.begin()));
}

// The tag must end at a space or '>', so "<bold" is not taken for "<b".
bool startsWithHtmlTag(Bytes data, std::string_view tag) {
  if (data.size() <= tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (toUpperAscii(static_cast<char>(data[i])) != tag[i]) return false;
  }
  return isTagTerminating(data[tag.size()]);
}

Sniffed sniffMarkup(Bytes data) {
  static constexpr std::string_view kHtmlTags[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--",
  };
  Bytes text = skipWhitespace(data);
  for (std::string_view tag : kHtmlTags) {
    if (startsWithHtmlTag(text, tag)) return "text/html; charset=utf-8";
  }
  if (hasAt(text, 0, "<?xml")) return "text/xml; charset=utf-8";
  return std::nullopt;
}

// The byte-order marks are compared as four-byte patterns with the last bytes
// masked out, so a file holding nothing but a mark falls through to the plain
// text rule.
Sniffed sniffDocument(Bytes data) {
  static constexpr Signature kDocuments[] = {
      {"%PDF-", "", "application/pdf"},
      {"%!PS-Adobe-", "", "application/postscript"},
      {"\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, "text/plain; charset=utf-8"},
  };
  return firstMatch(data, kDocuments);
}

Sniffed sniffImage(Bytes data) {
  static constexpr Signature kImages[] = {
      {"\0\0\1\0"sv, "", "image/x-icon"},
      {"\0\0\2\0"sv, "", "image/x-icon"},
      {"BM", "", "image/bmp"},
      {"GIF87a", "", "image/gif"},
      {"GIF89a", "", "image/gif"},
      {"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
      {"\x89PNG\r\n\x1A\n", "", "image/png"},
      {"\xFF\xD8\xFF", "", "image/jpeg"},
  };
  return firstMatch(data, kImages);
}

std::uint32_t bigEndian32(Bytes data) {
  return static_cast<std::uint32_t>(data[0]) << 24 | static_cast<std::uint32_t>(data[1]) << 16 |
         static_cast<std::uint32_t>(data[2]) << 8 | static_cast<std::uint32_t>(data[3]);
}

// An "ftyp" box that names an mp4 brand, as its major brand or as one of the
// compatible brands inside the box.
bool isMp4(Bytes data) {
  if (data.size() < 12) return false;
  std::uint32_t boxSize = bigEndian32(data);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (!hasAt(data, 4, "ftyp")) return false;
  if (hasAt(data, 8, "mp4")) return true;
  for (std::size_t offset = 16; offset < boxSize; offset += 4) {
    if (hasAt(data, offset, "mp4")) return true;
  }
  return false;
}

// The length of an EBML variable-size integer, told by its first byte.
std::size_t vintLength(unsigned char first) {
  return std::min<std::size_t>(std::countl_zero(first) + 1u, 8);
}

// `text` at `offset`, possibly after zero padding.
bool hasPaddedAt(Bytes data, std::size_t offset, std::string_view text) {
  while (offset < data.size() && data[offset] == 0) ++offset;
  return hasAt(data, offset, text);
}

// An EBML header whose DocType element, within the first bytes, reads "webm".
bool isWebm(Bytes data) {
  if (!hasAt(data, 0, "\x1A\x45\xDF\xA3")) return false;
  for (std::size_t offset = 4; offset + 1 < data.size() && offset < 38; ++offset) {
    if (data[offset] != 0x42 || data[offset + 1] != 0x82) continue;
    offset += 2;
    if (offset >= data.size()) return false;
    offset += vintLength(data[offset]);
    if (offset + 4 >= data.size()) return false;
    if (hasPaddedAt(data, offset, "webm")) return true;
  }
  return false;
}

// Whether a plausible MPEG audio frame header starts at `offset`.
bool isMp3Header(Bytes data, std::size_t offset) {
  if (offset > data.size() || data.size() - offset < 4) return false;
  unsigned char b1 = data[offset + 1];
  unsigned char b2 = data[offset + 2];
  if (data[offset] != 0xFF || (b1 & 0xE0) != 0xE0) return false;
  bool layerValid = (b1 & 0x06) != 0;
  bool bitrateValid = (b2 & 0xF0) != 0xF0;
  bool sampleRateValid = (b2 & 0x0C) != 0x0C;
  return layerValid && bitrateValid && sampleRateValid;
}

// The length of the frame whose valid header starts at `offset`, by the
// sniffing rules' simplified formula rather than the full MPEG tables.
std::size_t mp3FrameSize(Bytes data, std::size_t offset) {
  static constexpr std::uint32_t kMpeg1Rates[] = {0,      32000,  40000,  48000,  56000,  64000,  80000, 96000,
                                                  112000, 128000, 160000, 192000, 224000, 256000, 320000};
  static constexpr std::uint32_t kMpeg25Rates[] = {0,     8000,  16000, 24000,  32000,  40000,  48000, 56000,
                                                   64000, 80000, 96000, 112000, 128000, 144000, 160000};
  static constexpr std::uint32_t kSampleRates[] = {44100, 48000, 32000};
  unsigned version = (data[offset + 1] & 0x18u) >> 3;
  unsigned bitrateIndex = (data[offset + 2] & 0xF0u) >> 4;
  std::uint32_t bitrate = (version & 1u) != 0 ? kMpeg1Rates[bitrateIndex] : kMpeg25Rates[bitrateIndex];
  std::uint32_t sampleRate = kSampleRates[(data[offset + 2] & 0x0Cu) >> 2];
  std::uint32_t padding = (data[offset + 2] & 0x02u) >> 1;
  std::uint32_t scale = version == 1 ? 72 : 144;
  return bitrate * scale / sampleRate + padding;
}

// Without an ID3 tag one frame header proves little: demand a second one
// exactly where the first frame ends.
bool isMp3WithoutId3(Bytes data) {
  if (!isMp3Header(data, 0)) return false;
  std::size_t frameSize = mp3FrameSize(data, 0);
  if (frameSize < 4 || frameSize > data.size()) return false;
  return isMp3Header(data, frameSize);
}

Sniffed sniffAudioVideo(Bytes data) {
  static constexpr Signature kMedia[] = {
      {"FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
      {"ID3", "", "audio/mpeg"},
      {"OggS\0"sv, "", "application/ogg"},
      {"MThd\0\0\0\6"sv, "", "audio/midi"},
      {"RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"},
      {"RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"},
  };
  if (Sniffed type = firstMatch(data, kMedia)) return type;
  if (isMp4(data)) return "video/mp4";
  if (isWebm(data)) return "video/webm";
  if (isMp3WithoutId3(data)) return "audio/mpeg";
  return std::nullopt;
}

Sniffed sniffArchive(Bytes data) {
  static constexpr Signature kArchives[] = {
      {"\x1F\x8B\x08", "", "application/x-gzip"},
      {"PK\3\4", "", "application/zip"},
      {"Rar!\x1A\x07\0"sv, "", "application/x-rar-compressed"},
      {"\0asm"sv, "", "application/wasm"},
  };
  return firstMatch(data, kArchives);
}

// The embedded OpenType mark is only two bytes at offset 34, which other
// binary formats can hold by chance (a zip's first file name starts at offset
// 30), so every signature anchored at the start is tried before it.
Sniffed sniffFont(Bytes data) {
  static constexpr Signature kFonts[] = {
      {"\0\1\0\0"sv, "", "font/ttf"}, {"OTTO", "", "font/otf"},   {"ttcf", "", "font/collection"},
      {"wOFF", "", "font/woff"},      {"wOF2", "", "font/woff2"},
  };
  if (Sniffed type = firstMatch(data, kFonts)) return type;
  if (hasAt(data, 34, "LP")) return "application/vnd.ms-fontobject";
  return std::nullopt;
}

}  // namespace

std::string sniffContentType(std::span<const unsigned char> data) {
  data = data.first(std::min(data.size(), kSniffLength));
  for (auto sniff : {sniffMarkup, sniffDocument, sniffImage, sniffAudioVideo, sniffArchive, sniffFont}) {
    if (Sniffed type = sniff(data)) return std::string(*type);
  }
  bool binary = std::any_of(data.begin(), data.end(), isBinaryDataByte);
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace oxel
