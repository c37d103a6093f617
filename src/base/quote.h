#pragma once

#include <string>
#include <string_view>

namespace oxel {

// The %q form of a text: in double quotes, with double quotes, backslashes and
// non-printable characters as backslash escapes. Printable non-ASCII
// characters stay as they are; each byte that is not valid UTF-8 becomes \xNN.
std::string quote(std::string_view text);

// The text as it stands, except that every control character (C0, DEL and
// C1, U+0080 to U+009F) and every byte that is not valid UTF-8 becomes a
// backslash escape in the same forms as quote() writes. Whatever came from
// outside goes through this before it reaches a terminal: escaped, it can
// neither start a terminal sequence nor break the line it is on. Everything
// else, backslashes and quotes included, is left as it is, so ordinary text
// reads exactly as before.
std::string escapeControls(std::string_view text);

// The text as one word for a POSIX shell: as it is when it holds only
// letters, digits and `@%+=:,./_-`, else in single quotes (a single quote
// inside written '\''), so that a command line shown to the user can be
// pasted back as it was.
std::string shellWord(std::string_view text);

}  // namespace oxel
