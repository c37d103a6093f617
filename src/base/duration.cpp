/*
 * Turns typed lengths of time into nanoseconds, and milliseconds back into the same notation.
 * parseDuration walks the text from left to right: each takeTerm call reads a number, has takeUnit
 * read the unit behind it, and cuts both off the front of the shared view, so the loop ends when
 * the view is empty. The whole part stays in integers, with products and sums tested before they
 * can overflow; only the fraction passes through long double.
 */
#include "base/duration.h"
#include "base/ascii.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace oxel {
namespace {

using Nanos = std::int64_t;
constexpr Nanos kMaxNanos = std::numeric_limits<Nanos>::max();

struct Unit {
  std::string_view name;
  Nanos nanos;
};

// Longer names first, so that "ms" is not read as "m" followed by junk.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\u00b5s", 1000},
    {"\u03bcs", 1000},
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60 * Nanos{1000000000}},
    {"h", 3600 * Nanos{1000000000}},
};

std::optional<Nanos> takeUnit(std::string_view& rest) {
  for (const Unit& unit : kUnits) {
    // A name counts only when the text ends there or a digit or '.' follows, which starts the next
    // term. So "m30s" gives minutes and leaves "30s", while "min" matches nothing.
    if (rest.starts_with(unit.name) &&
        (rest.size() == unit.name.size() || isAsciiDigit(rest[unit.name.size()]) || rest[unit.name.size()] == '.')) {
      rest.remove_prefix(unit.name.size());
      return unit.nanos;
    }
  }
  return std::nullopt;
}

// One "<number><unit>" term in nanoseconds; nullopt when it is malformed or
// too large.
std::optional<Nanos> takeTerm(std::string_view& rest) {
  Nanos whole = 0;
  bool digits = false;
  while (!rest.empty() && isAsciiDigit(rest.front())) {
    // Tested before multiplying, with 9 as the largest digit that can be added, so the next line
    // cannot overflow.
    if (whole > (kMaxNanos - 9) / 10) return std::nullopt;
    whole = whole * 10 + (rest.front() - '0');
    rest.remove_prefix(1);
    digits = true;
  }
  // The fraction as a numerator over a power of ten; digits beyond
  // nanosecond precision of any unit are dropped.
  Nanos fraction = 0, scale = 1;
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && isAsciiDigit(rest.front())) {
      if (scale < Nanos{1000000000000000}) {
        fraction = fraction * 10 + (rest.front() - '0');
        scale *= 10;
      }
      rest.remove_prefix(1);
      digits = true;
    }
  }
  if (!digits) return std::nullopt;
  std::optional<Nanos> unit = takeUnit(rest);
  // Dividing the limit avoids an overflowing product: 2562047h passes, 2562048h does not.
  if (!unit || whole > kMaxNanos / *unit) return std::nullopt;
  // For "1.5h", term is 3.6e12 and part is 5 * 3.6e12 / 10 = 1.8e12, together 5.4e12 nanoseconds.
  Nanos term = whole * *unit;
  // fraction < scale <= 10^15 and unit <= 3.6 * 10^12: long double keeps
  // the product exact enough for nanoseconds.
  auto part = static_cast<Nanos>(static_cast<long double>(fraction) * static_cast<long double>(*unit) /
                                 static_cast<long double>(scale));
  if (term > kMaxNanos - part) return std::nullopt;
  return term + part;
}

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  auto bad = [] { return fail("not a duration: want a number and a unit, such as 30s, 500ms or 1m30s"); };
  // The one number taken without a unit; "5" fails in takeUnit.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return bad();
  if (text.front() == '-') return fail("not a duration: must not be negative");
  Nanos total = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::optional<Nanos> term = takeTerm(rest);
    if (!term) return bad();
    if (total > kMaxNanos - *term) return fail("not a duration: too long");
    total += *term;
  }
  return std::chrono::nanoseconds(total);
}

std::string formatDuration(std::chrono::milliseconds duration) {
  const std::int64_t ms = duration.count();
  if (ms < 1000) return fmt::format("{}{}", ms, ms == 0 ? "s" : "ms");
  const std::int64_t hours = ms / 3600000, minutes = ms / 60000 % 60, seconds = ms / 1000 % 60, millis = ms % 1000;
  std::string out;
  if (hours > 0) out += fmt::format("{}h", hours);
  if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
  out += fmt::format("{}", seconds);
  if (millis > 0) {
    // Padded to three digits before trailing zeros go: 1050 ms leaves millis at 50, which becomes
    // "050", then "05", and so "1.05s".
    std::string fraction = fmt::format("{:03}", millis);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out + "s";
}

}  // namespace oxel
