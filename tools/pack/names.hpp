// What a file name must be to travel in the archive and land on Windows, the
// letter-case rules that order and compare names, and the 8.3 short names
// that can make two names one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "text.hpp"

namespace corvanta::pack {

// Unicode's simple upper-case mapping of each BMP code point, from one table
// in both builds (scripts/gen_unicode_tables.py). NTFS compares names by
// up-casing each UTF-16 unit, so characters beyond the BMP keep their case.
std::u32string fold_upper(std::u32string_view text);

// `text` (well-formed UTF-8) folded to upper case, the key under which
// Windows holds two names as one.
std::u32string folded_key(std::string_view text);

// Why Windows or a launcher cannot take `name` as a file or folder name, or
// nothing when they can: ill-formed UTF-8, then the launcher's rules for one
// name (archive_rules: a forbidden or control character, U+FFFD, a trailing
// dot or space, a device name, more than 255 UTF-16 units).
std::optional<std::string> windows_name_problem(std::string_view name);

// True when `name` has the form of a short name Windows makes for a long
// one: a base of up to 8 characters ending in "~" and digits, and an
// extension of up to 3 (`LONGNA~1.TXT`, `PROGRA~2`).
bool looks_like_short_name(std::string_view name);

// True when Windows, on a volume that keeps 8.3 names, may give `long_name`
// the short name `alias` (which looks_like_short_name): `long_name` needs a
// short name, and `alias` is made of its first characters and its
// extension's. Any "~N" counts, since N depends on the folder's other names;
// so does the hashed form Windows turns to after a few (`LO1A2B~1.TXT`).
// A file written under one of the two names then overwrites the other.
bool may_be_short_name_of(std::string_view alias, std::string_view long_name);

// `.\a\b` from `.\a\b`, `./a/b`, `a/b` or `a\b`; nothing for an empty,
// absolute or `.`/`..`-containing path.
std::optional<std::string> normalise_archive_path(std::string_view path);

}  // namespace corvanta::pack
