// Shows a UTF-16 text inside double quotes, escaping what a reader could not
// see or could misread: \" \' \\ \t \r \n, and \u{hex} for a lone surrogate,
// a Grapheme_Extend character and any other non-printable character.
#pragma once

#include <string>
#include <string_view>

namespace corvanta {

// The quoted, escaped form, quotes included, as UTF-8.
std::string escape_quoted(std::u16string_view text);

// The same for UTF-8 text (an archive path), read without converting it;
// ill-formed bytes count as U+FFFD, as utf8_to_utf16 gives them.
std::string escape_quoted(std::string_view text);

}  // namespace corvanta
