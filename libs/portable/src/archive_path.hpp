// Archive paths are relative paths under the install folder. A path that
// could reach outside it (a ".." component, a drive, a root, a stream name)
// is refused before anything is written for it.
#pragma once

#include <string_view>

namespace corvanta {

// True when `path` stays inside the folder it is joined onto. Both '\' and
// '/' count as separators, as they do for Windows; a component of only dots
// and spaces other than "." counts as "..", since Windows trims trailing dots
// and spaces from names.
bool stays_inside(std::string_view path);

}  // namespace corvanta
