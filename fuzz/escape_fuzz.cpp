// The escaping that every text from outside passes before it reaches a
// terminal (escapeControls), and the %q quoting of messages (quote). The
// input is the text, any bytes at all.
//
// Beside not crashing: both outputs are valid UTF-8 without a single control
// character (C0, DEL or C1), so no output can start a terminal sequence or
// break a line; each escape reads back to exactly what it stands for, so
// nothing is lost or forged; and text without controls or broken bytes comes
// out of escapeControls unchanged.

#include <charconv>
#include <optional>
#include <string>

#include "base/quote.h"
#include "base/utf8.h"
#include "fuzz_support.h"
#include "term/display.h"

namespace oxel::fuzz {
namespace {

bool isControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Whether `text` is valid UTF-8 and, with `allowControls` false, free of controls.
bool isCleanUtf8(std::string_view text, bool allowControls) {
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char decoded = decodeUtf8(text.substr(at));
    if (!decoded.valid() || (!allowControls && isControl(decoded.codePoint))) return false;
    at += decoded.length;
  }
  return true;
}

void appendCodePoint(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::optional<unsigned> hexValue(std::string_view digits) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Reads the escapes back: \x gives a byte as it was, \u and \U a character.
// Nothing when an escape is malformed.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\\') {
      out += text[at];
      continue;
    }
    if (++at == text.size()) return std::nullopt;
    constexpr std::string_view kSimple = "abfnrtv\"\\";
    constexpr std::string_view kMeaning = "\a\b\f\n\r\t\v\"\\";
    if (std::size_t simple = kSimple.find(text[at]); simple != std::string_view::npos) {
      out += kMeaning[simple];
      continue;
    }
    const std::size_t digits = text[at] == 'x' ? 2 : text[at] == 'u' ? 4 : text[at] == 'U' ? 8 : 0;
    if (digits == 0 || text.size() - at - 1 < digits) return std::nullopt;
    std::optional<unsigned> value = hexValue(text.substr(at + 1, digits));
    if (!value) return std::nullopt;
    if (digits == 2) {
      out += static_cast<char>(*value);
    } else {
      appendCodePoint(out, *value);
    }
    at += digits;
  }
  return out;
}

// Doubles every backslash, so that the backslashes escapeControls leaves
// alone read back as themselves.
std::string doubleBackslashes(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\\') out += c;
  }
  return out;
}

}  // namespace
}  // namespace oxel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oxel;
  using fuzz::require;
  std::string_view text = fuzz::asText(data, size);

  std::string escaped = escapeControls(text);
  require(fuzz::isCleanUtf8(escaped, false), "escapeControls gives valid UTF-8 without controls");
  if (fuzz::isCleanUtf8(text, false)) require(escaped == text, "clean text stays as it is");
  require(fuzz::unescape(escapeControls(fuzz::doubleBackslashes(text))) == std::string(text),
          "escapeControls' escapes read back to the original bytes");
  static_cast<void>(displayWidth(escaped));

  std::string quoted = quote(text);
  require(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "quote puts the text in quotes");
  require(fuzz::isCleanUtf8(quoted, false), "quote gives valid UTF-8 without controls");
  std::string_view inner = std::string_view(quoted).substr(1, quoted.size() - 2);
  for (std::size_t at = inner.find('"'); at != std::string_view::npos; at = inner.find('"', at + 1)) {
    std::size_t backslashes = 0;
    while (backslashes < at && inner[at - 1 - backslashes] == '\\') ++backslashes;
    require(backslashes % 2 == 1, "every quote inside is escaped");
  }
  require(fuzz::unescape(inner) == std::string(text), "quote's escapes read back to the original bytes");
  return 0;
}
