#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/utf8.h"

namespace oxel {

// The terminal columns a text without control characters (see
// escapeControls) takes: two for wide East Asian characters and emoji, none
// for combining marks, one for the rest.
std::size_t displayWidth(std::string_view text);

// Whether output may be coloured: unless NO_COLOR is set to a non-empty value.
bool colourWanted(const Environment& environment);

// The number of characters in a UTF-8 text (an invalid byte counts as one).
std::size_t characterCount(std::string_view text);

}  // namespace oxel
