// The JSON writer behind every record the program prints. Values come from
// the input read as JSON, and from its raw bytes used as a string and as a
// key, so that text which is not valid UTF-8 reaches the writer too.
//
// Beside not crashing, in both layouts: the output is JSON that reads back to
// the value written (with invalid UTF-8 replaced); no "<", ">", "&", U+2028,
// U+2029 or control character (DEL and C1 included) appears unescaped; the
// line layout holds no newline; and apart from those escapes the output is
// the reference layout of the JSON library.

#include <cmath>

#include <fmt/format.h>

#include "base/json.h"
#include "fuzz_support.h"

namespace oxel::fuzz {
namespace {

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The C1 controls as UTF-8: 0xC2 followed by 0x80 to 0x9F.
bool hasC1Control(std::string_view out) {
  for (std::size_t at = out.find('\xc2'); at != std::string_view::npos; at = out.find('\xc2', at + 1)) {
    if (at + 1 < out.size() && static_cast<unsigned char>(out[at + 1]) <= 0x9F) return true;
  }
  return false;
}

bool hasUnsafeText(std::string_view out) {
  return out.find_first_of("<>&\x7f") != std::string_view::npos || out.find("\u2028") != std::string_view::npos ||
         out.find("\u2029") != std::string_view::npos || hasC1Control(out);
}

// The library's own layout with our HTML-safe escapes applied, or nothing
// when the library refuses the value (text that is not valid UTF-8).
std::optional<std::string> referenceLayout(const Json& value, JsonLayout layout) {
  std::string out;
  try {
    out = value.dump(layout == JsonLayout::Indented ? 2 : -1);
  } catch (const Json::type_error&) {
    return std::nullopt;
  }
  replaceAll(out, "<", "\\u003c");
  replaceAll(out, ">", "\\u003e");
  replaceAll(out, "&", "\\u0026");
  replaceAll(out, "\u2028", "\\u2028");
  replaceAll(out, "\u2029", "\\u2029");
  replaceAll(out, "\x7f", "\\u007f");
  for (char32_t c = 0x80; c <= 0x9F; ++c) {
    const char encoded[] = {'\xc2', static_cast<char>(c), '\0'};
    replaceAll(out, encoded, fmt::format("\\u{:04x}", static_cast<unsigned>(c)));
  }
  return out;
}

bool allNumbersFinite(const Json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (!value.is_structured()) return true;
  for (const Json& member : value) {
    if (!allNumbersFinite(member)) return false;
  }
  return true;
}

void checkValue(const Json& value) {
  for (JsonLayout layout : {JsonLayout::Line, JsonLayout::Indented}) {
    std::string out = encodeJson(value, layout);
    require(!hasUnsafeText(out), "HTML-significant text is escaped");
    if (layout == JsonLayout::Line) require(out.find('\n') == std::string::npos, "the line layout is one line");
    Json back = Json::parse(out, nullptr, false);
    require(!back.is_discarded(), "the output is JSON");
    std::optional<std::string> reference = referenceLayout(value, layout);
    if (!reference) continue;
    require(out == *reference, "the layout is the reference layout");
    if (allNumbersFinite(value)) require(back == value, "the output reads back to the value");
  }
}

}  // namespace
}  // namespace oxel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oxel;
  std::string raw(fuzz::asText(data, size));
  Json parsed = Json::parse(raw, nullptr, false);
  if (!parsed.is_discarded()) fuzz::checkValue(parsed);
  fuzz::checkValue(Json(raw));
  fuzz::checkValue(Json::object({{raw, Json::array({raw, 1})}}));
  return 0;
}
