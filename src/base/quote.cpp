#include "base/quote.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"

namespace oxel {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

// Characters that would not show as themselves on a terminal: controls,
// format characters, every space but the ASCII one, separators, surrogates,
// private use, and the large unassigned stretches. Small unassigned gaps
// inside scripts are let through; escaping them would need the full database
// and they are harmless to show.
constexpr std::array kNotPrintable{
    CodeRange{0x0000, 0x001F},   CodeRange{0x007F, 0x00A0},   CodeRange{0x00AD, 0x00AD},    CodeRange{0x0600, 0x0605},
    CodeRange{0x061C, 0x061C},   CodeRange{0x06DD, 0x06DD},   CodeRange{0x070F, 0x070F},    CodeRange{0x0890, 0x0891},
    CodeRange{0x08E2, 0x08E2},   CodeRange{0x1680, 0x1680},   CodeRange{0x180E, 0x180E},    CodeRange{0x2000, 0x200F},
    CodeRange{0x2028, 0x202F},   CodeRange{0x205F, 0x2064},   CodeRange{0x2066, 0x206F},    CodeRange{0x3000, 0x3000},
    CodeRange{0xD800, 0xF8FF},   CodeRange{0xFDD0, 0xFDEF},   CodeRange{0xFEFF, 0xFEFF},    CodeRange{0xFFF0, 0xFFFB},
    CodeRange{0x110BD, 0x110BD}, CodeRange{0x110CD, 0x110CD}, CodeRange{0x13430, 0x1343F},  CodeRange{0x1BCA0, 0x1BCA3},
    CodeRange{0x1D173, 0x1D17A}, CodeRange{0x323B0, 0xE00FF}, CodeRange{0xE01F0, 0x10FFFF},
};

bool isPrintable(char32_t c) {
  if ((c & 0xFFFE) == 0xFFFE) return false;  // the two noncharacters at the end of every plane
  return std::none_of(kNotPrintable.begin(), kNotPrintable.end(),
                      [c](const CodeRange& r) { return c >= r.first && c <= r.last; });
}

void appendEscaped(std::string& out, char32_t c) {
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  auto value = static_cast<std::uint32_t>(c);
  if (c < 0x80) {
    out += fmt::format("\\x{:02x}", value);
  } else if (c < 0x10000) {
    out += fmt::format("\\u{:04x}", value);
  } else {
    out += fmt::format("\\U{:08x}", value);
  }
}

bool isControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Appends `text` with each character for which `escaped` holds, and each byte
// that is not valid UTF-8, as a backslash escape; `quoted` also puts a
// backslash before double quotes and backslashes.
template <class Predicate>
void appendWithEscapes(std::string& out, std::string_view text, Predicate escaped, bool quoted) {
  while (!text.empty()) {
    auto lead = static_cast<unsigned char>(text.front());
    if (quoted && (lead == '"' || lead == '\\')) {
      out += '\\';
      out += static_cast<char>(lead);
      text.remove_prefix(1);
      continue;
    }
    const Utf8Char decoded = decodeUtf8(text);
    if (!decoded.valid()) {
      out += fmt::format("\\x{:02x}", lead);
    } else if (escaped(decoded.codePoint)) {
      appendEscaped(out, decoded.codePoint);
    } else {
      out.append(text.substr(0, decoded.length));
    }
    text.remove_prefix(decoded.length);
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  appendWithEscapes(out, text, [](char32_t c) { return !isPrintable(c); }, true);
  out += '"';
  return out;
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendWithEscapes(out, text, isControl, false);
  return out;
}

std::string shellWord(std::string_view text) {
  const bool plain = !text.empty() && std::ranges::all_of(text, [](char c) {
    return isAsciiLetterOrDigit(c) || std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

}  // namespace oxel
