// What a file name must be to travel in the archive and land on Windows, and
// the letter-case rules that order and compare names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvanta::pack {

// The code points of well-formed UTF-8 (no overlongs, surrogates or values
// past U+10FFFF); nothing otherwise.
std::optional<std::u32string> decode_utf8_strict(std::string_view bytes);

// Simple upper-case mapping of each BMP code point. NTFS compares names by
// up-casing each UTF-16 unit, so characters beyond the BMP keep their case.
std::u32string fold_upper(std::u32string_view text);

// Why Windows cannot store `name` as a file or folder name, or nothing when
// it can: ill-formed UTF-8, a forbidden or control character, a trailing dot
// or space, a reserved device name (also with an extension).
std::optional<std::string> windows_name_problem(std::string_view name);

// `.\a\b` from `.\a\b`, `./a/b`, `a/b` or `a\b`; nothing for an empty,
// absolute or `.`/`..`-containing path.
std::optional<std::string> normalise_archive_path(std::string_view path);

}  // namespace corvanta::pack
