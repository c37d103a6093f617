/*
 * Checks handles and DIDs with hand-written scans and brings accepted handles to lower case.
 * parseAtIdentifier picks the kind by prefix and passes the text to validateDid or to parseHandle,
 * which runs validateHandle first. Length is tested before syntax, so an overlong text gets the
 * length message. isDisallowedTld stands apart: the parsers here do not call it, so a handle they
 * accept may still end in a reserved name.
 */
#include "atproto/syntax.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include "base/ascii.h"

namespace oxel {
namespace {

constexpr std::size_t kMaxHandleLength = 253;
constexpr std::size_t kMaxLabelLength = 63;
constexpr std::size_t kMaxDidLength = 2048;

bool isHandleLabel(std::string_view label, bool last) {
  if (label.empty() || label.size() > kMaxLabelLength) return false;
  if (!isAsciiLetterOrDigit(label.front()) || !isAsciiLetterOrDigit(label.back())) return false;
  if (last && !isAsciiLetter(label.front())) return false;
  return std::ranges::all_of(label, [](char c) { return isAsciiLetterOrDigit(c) || c == '-'; });
}

bool hasHandleSyntax(std::string_view handle) {
  int labels = 0;
  for (;;) {
    std::size_t dot = handle.find('.');
    bool last = dot == std::string_view::npos;
    if (!isHandleLabel(handle.substr(0, dot), last)) return false;
    ++labels;
    // A text without a dot is a single label and fails here. "a." fails above, because the empty
    // rest after its dot is checked as the last label.
    if (last) return labels >= 2;
    handle.remove_prefix(dot + 1);
  }
}

bool isDidChar(char c) {
  return isAsciiLetterOrDigit(c) || c == '.' || c == '_' || c == '-';
}

bool hasDidSyntax(std::string_view did) {
  constexpr std::string_view kDidPrefix = "did:";
  if (!did.starts_with(kDidPrefix)) return false;
  did.remove_prefix(kDidPrefix.size());
  std::size_t colon = did.find(':');
  // With "did:" removed, this colon ends the method; at position 0 the method is empty, as in
  // "did::x".
  if (colon == 0 || colon == std::string_view::npos) return false;
  std::string_view method = did.substr(0, colon);
  if (!std::ranges::all_of(method, [](char c) { return c >= 'a' && c <= 'z'; })) return false;
  std::string_view rest = did.substr(colon + 1);
  // ':' and '%' may stand inside but not last, so "did:web:a:" fails.
  if (rest.empty() || !isDidChar(rest.back())) return false;
  return std::ranges::all_of(rest, [](char c) { return isDidChar(c) || c == ':' || c == '%'; });
}

}  // namespace

Status validateHandle(std::string_view handle) {
  if (handle.size() > kMaxHandleLength) return fail("handle is too long (253 chars max)");
  if (!hasHandleSyntax(handle)) return fail(fmt::format("handle syntax didn't validate via regex: {}", handle));
  return {};
}

Result<std::string> parseHandle(std::string_view handle) {
  if (auto ok = validateHandle(handle); !ok) return fail(ok.error());
  return toLowerAscii(handle);
}

Status validateDid(std::string_view did) {
  if (did.empty()) return fail("expected DID, got empty string");
  if (did.size() > kMaxDidLength) return fail("DID is too long (2048 chars max)");
  if (!hasDidSyntax(did)) return fail("DID syntax didn't validate via regex");
  return {};
}

Result<AtIdentifier> parseAtIdentifier(std::string_view text) {
  // The prefix is compared with case: "DID:web:a" is tried as a handle and fails on its colons.
  if (text.starts_with("did:")) {
    if (auto ok = validateDid(text); !ok) return fail(ok.error());
    return AtIdentifier{.isDid = true, .text = std::string(text)};
  }
  auto handle = parseHandle(text);
  if (!handle) return fail(handle.error());
  return AtIdentifier{.isDid = false, .text = std::move(*handle)};
}

bool isDisallowedTld(std::string_view handle) {
  static constexpr std::array<std::string_view, 8> kReserved = {"alt",     "arpa",    "local",    "onion",
                                                                "example", "invalid", "internal", "localhost"};
  std::size_t dot = handle.rfind('.');
  // Without a dot the whole text counts as the last label, so a bare "localhost" is found too.
  std::string last = toLowerAscii(dot == std::string_view::npos ? handle : handle.substr(dot + 1));
  return std::ranges::find(kReserved, last) != kReserved.end();
}

}  // namespace oxel
