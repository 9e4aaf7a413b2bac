// The path of an opened object as the system names it, the test that it is a
// given object inside a folder, and opening and renaming relative to a
// folder's handle: what lets a caller act only on the object a path names,
// never on what a link there points at.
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

// Opens, or creates, the object `name` (one component) of the folder open as
// `folder`, by NtCreateFile with that folder as the root of the name: the
// name is looked up in that folder itself, whatever its path leads to now,
// and a link at it is opened as the link (FILE_OPEN_REPARSE_POINT), where
// the system can tell. `disposition` and `options` as for NtCreateFile
// (FILE_SYNCHRONOUS_IO_NONALERT is added); the share mode is read, write and
// delete. Sets `handle`; returns 0 or the system error code
// (ERROR_FILE_NOT_FOUND for a name that is not there, ERROR_ALREADY_EXISTS
// when FILE_CREATE finds one).
DWORD open_child(HANDLE folder, std::u16string_view name, ACCESS_MASK access, ULONG disposition,
                 ULONG options, UniqueHandle& handle);

// Renames the file open as `file` (with DELETE access) to `name` in the
// folder open as `folder`, replacing what has that name: the name itself, so
// a link there is replaced as a link and a file's other names keep it.
// Returns 0 or the system error code.
DWORD rename_into(HANDLE file, HANDLE folder, std::u16string_view name);

}  // namespace corvanta
