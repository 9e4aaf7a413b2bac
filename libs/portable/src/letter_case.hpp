// Letter case as names are compared: one fold for the packer, which orders
// names and refuses two that Windows holds as one, and for the launcher,
// which refuses an install folder's name that is a shared folder's in
// another letter case.
#pragma once

#include <string>
#include <string_view>

namespace corvanta {

// Unicode's simple upper-case mapping of `c` (UnicodeData.txt), for BMP code
// points whose mapping lies in the BMP; any other code point is kept. NTFS
// compares names by up-casing each UTF-16 unit, so beyond the BMP case is
// kept.
char32_t upper_case(char32_t c);

// `text` with upper_case applied to each code point.
std::u32string fold_upper(std::u32string_view text);

}  // namespace corvanta
