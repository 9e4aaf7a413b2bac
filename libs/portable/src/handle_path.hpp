// The path of an opened object as the system names it, and the test that it
// is a given object inside a folder: what lets a caller act only on the
// object a path names, never on what a link there points at.
#pragma once

#include <string>
#include <string_view>

#include "win32.hpp"

namespace corvanta {

// Sets `path` to the path of the object `handle` is open on, in the system's
// own (NT) form; 0 or the system error code.
DWORD object_path(HANDLE handle, std::u16string& path);

// Whether `child` names the object `name` (one component or several, joined
// with backslashes) inside the folder whose path is `folder`.
bool is_child_path(std::u16string_view child, std::u16string_view folder, std::u16string_view name);

}  // namespace corvanta
