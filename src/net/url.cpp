/*
 * Takes URLs apart by searching their text, without decoding escapes. parseHostUrl strips the
 * fragment, the scheme and the query in that order, so that only the authority and path remain
 * after "//". The other functions work on text that need not have been parsed; beforePath returns
 * a view into it, so the caller's string must outlive the result.
 */
#include "net/url.h"

#include <fmt/format.h>

#include "base/ascii.h"

namespace oxel {
namespace {

bool isSchemeChar(char c, bool first) {
  if (isAsciiLetter(c)) return true;
  return !first && (isAsciiDigit(c) || c == '+' || c == '-' || c == '.');
}

// The scheme before the first ":", or "" when the text does not begin with
// one (then the whole text is a path).
Result<std::string> schemeOf(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      return std::string(url.substr(0, i));
    }
    if (!isSchemeChar(c, i == 0)) return std::string();
  }
  return std::string();
}

}  // namespace

Result<HostUrl> parseHostUrl(std::string_view text) {
  auto failure = [text](std::string_view why) { return fail(fmt::format("parse \"{}\": {}", text, why)); };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return failure("invalid control character in URL");
  }
  std::string_view rest = text.substr(0, text.find('#'));
  auto scheme = schemeOf(rest);
  if (!scheme) return failure(scheme.error().text());
  HostUrl url{.scheme = toLowerAscii(*scheme), .authority = "", .host = ""};
  rest.remove_prefix(scheme->empty() ? 0 : scheme->size() + 1);
  rest = rest.substr(0, rest.find('?'));
  // Without "//" the result succeeds with an empty authority and host, so callers must check for
  // that. "localhost:8080" ends here with the scheme "localhost".
  if (!rest.starts_with("//")) {
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (scheme->empty() && segment.find(':') != std::string_view::npos) {
      return failure("first path segment in URL cannot contain colon");
    }
    return url;
  }
  rest.remove_prefix(2);
  url.authority = std::string(rest.substr(0, rest.find('/')));
  // The last "@" counts, so one inside the user information stays there: "a@b@c" has the host "c".
  std::size_t at = url.authority.rfind('@');
  url.host = url.authority.substr(at == std::string::npos ? 0 : at + 1);
  return url;
}

std::optional<std::pair<std::size_t, std::size_t>> userInfoOf(std::string_view url) {
  std::size_t authority = url.find("://");
  if (authority == std::string_view::npos) return std::nullopt;
  authority += 3;
  std::size_t end = url.find_first_of("/?#", authority);
  std::size_t at = url.rfind('@', end == std::string_view::npos ? url.size() : end);
  if (at == std::string_view::npos || at < authority) return std::nullopt;
  return std::pair{authority, at};
}

std::string_view beforePath(std::string_view url) {
  std::size_t hostStart = url.find("://");
  hostStart = hostStart == std::string_view::npos ? 0 : hostStart + 3;
  return url.substr(0, url.find('/', hostStart));
}

bool parsesAsUrl(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7f) return false;
    if (c == '%') {
      auto hex = [&](std::size_t at) { return at < text.size() && isAsciiHexDigit(text[at]); };
      if (!hex(i + 1) || !hex(i + 2)) return false;
    }
  }
  std::size_t colon = text.find(':');
  std::size_t pathStart = text.find_first_of("/?#");
  // When no "/", "?" or "#" occurs, pathStart is npos, which is greater than any colon's position,
  // so the colon must then end a scheme. In "a/b:c" the colon comes after the path began and is
  // allowed.
  if (colon == std::string_view::npos || colon > pathStart) return true;
  if (colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(text[i], i == 0)) return false;
  }
  return true;
}

}  // namespace oxel
