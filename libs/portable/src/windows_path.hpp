// Windows path rules as plain text, so that every host builds and tests
// them: joining, the parent folder, the final component, and the \\?\ form
// that file-system calls are given. Asking the system for a full path
// (GetFullPathNameW) is the Windows half's part (win32.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvanta {

// Joins a relative path onto a folder: one backslash between them unless the
// folder already ends in a separator ('\' or '/'); no normalisation, so a
// leading ".\" of `relative` stays in the text.
std::u16string join_path(std::u16string_view folder, std::u16string_view relative);

// The text of join_path(folder, relative) for a line of output, in UTF-8:
// each lone surrogate of the folder shown as U+FFFD. `relative`, well-formed
// UTF-8 already (an archive path), is taken as it is.
std::string join_path_text(std::u16string_view folder, std::string_view relative);

// The folder holding `path`: the text before its last separator, with a
// trailing "\." or "/." dropped (".\x.dll" lies in the folder itself); empty
// when there is no separator.
std::u16string parent_folder(std::u16string_view path);

// The text after the last separator, or nothing when that is empty (a path
// that ends in a separator, or an empty path). A lone surrogate stays.
std::optional<std::u16string> final_component(std::u16string_view path);

// Whether `path` is in the \\?\ form already; such a path is handed to the
// system as it is.
bool is_extended_path(std::u16string_view path);

// The \\?\ form of a full path as GetFullPathNameW writes it (absolute,
// normalised, backslashes only): "C:\x" becomes "\\?\C:\x" and "\\server\share\x"
// becomes "\\?\UNC\server\share\x"; a device path ("\\.\AUX") or a path in
// the \\?\ form already stays as it is. The prefix lifts the 260-unit limit
// and turns the system's normalisation off, hence a full path only.
std::u16string extended_form(std::u16string_view full_path);

}  // namespace corvanta
