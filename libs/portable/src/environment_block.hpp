// Environment blocks: "name=value\0...\0\0" in UTF-16.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace corvanta {

// Compares two variable names as the platform does (case-insensitively on
// Windows).
using NameEquals = std::function<bool(std::u16string_view, std::u16string_view)>;

// A copy of `block` (a double-NUL-terminated environment block) with `name`
// set to `value`: a variable of that name, in any letter case by `equals`,
// is replaced in place and any further duplicates are dropped, so the child
// sees it once. Entries whose name starts with '=' (per-drive folders) stay.
// The result ends with the block's double NUL.
std::u16string with_variable(const char16_t* block, std::u16string_view name,
                             std::u16string_view value, const NameEquals& equals);

}  // namespace corvanta
