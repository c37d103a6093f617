#pragma once

#include <string>
#include <string_view>

namespace oxel {

// The %q form of a text: in double quotes, with double quotes, backslashes and
// non-printable characters as backslash escapes. Printable non-ASCII
// characters stay as they are; each byte that is not valid UTF-8 becomes \xNN.
std::string quote(std::string_view text);

}  // namespace oxel
