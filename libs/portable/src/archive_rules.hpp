// What a valid archive path and launch path are: one set of rules for the
// launcher, which refuses an archive before touching the disk, and for the
// packer, which refuses to write such an archive and reports it in `verify`.
//
// An archive path is joined onto the install folder and handed to Windows. It
// must stay inside that folder, name a file Windows can store under exactly
// that name, and fit Windows' longest path. Both '\' and '/' separate names,
// as they do for Windows; empty and "." parts are allowed, since Windows drops
// them when it resolves the joined path (so a leading '\' stays inside).
//
// The reader decodes paths with replacement, so a path whose bytes were not
// UTF-8 holds U+FFFD. Any U+FFFD is refused: the decoded text cannot tell a
// replaced byte from a stored U+FFFD, and two different byte paths could
// otherwise become one name. Well-formed decoding is one-to-one, so every
// accepted path is the producer's own text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta {

// The longest archive path, in UTF-16 code units. Windows names at most
// 32,767 units through the \\?\ form; the 767 left are for that prefix, the
// install folder and the backslash that joins them.
inline constexpr std::size_t MAX_ARCHIVE_PATH_UNITS = 32000;
// The longest name of one file or folder, in UTF-16 code units (NTFS).
inline constexpr std::size_t MAX_NAME_UNITS = 255;

// Each rule a path or a name can break.
enum class PathFault {
  empty,                  // no text at all
  names_folder,           // ends in a separator or ".": no file name
  replacement_character,  // U+FFFD, or bytes that are not UTF-8
  control_character,      // C0, DEL or C1: invisible, and NUL ends a Windows string
  reserved_character,     // < > " | ? * and, inside one name, \ and /
  colon,                  // a drive ("C:") or a stream ("x:s")
  leaves_folder,          // a ".." part
  rooted,                 // two leading separators: UNC, \\?\ or \\.\ path
  dots_and_spaces,        // a name of only dots and spaces, which Windows may trim to ".."
  trailing_dot_or_space,  // Windows drops it, so the file lands under another name
  device_name,            // CON, AUX, COM1, ... with or without an extension
  name_too_long,          // one name past MAX_NAME_UNITS
  path_too_long,          // the path past MAX_ARCHIVE_PATH_UNITS
  batch_file,             // launch path only: .bat or .cmd, started through cmd.exe
  shared_folder,          // install folder only: one Windows or other programs keep their files in
};

struct PathProblem {
  PathFault fault;
  std::string name;        // the name to blame, when the fault is one name's
  char32_t character = 0;  // the character to blame, for the character faults
};

// Whether `name` is a batch file by its extension (.bat, .cmd, in any
// letter case, after the trailing dots and spaces Windows strips): Windows
// starts one through cmd.exe, which reads its whole command line by rules
// of its own (& | < > ^ %VAR%), quoted or not.
bool is_batch_file(std::string_view name);

// Why `name` cannot be the name of one file or folder, or nothing.
std::optional<PathProblem> name_problem(std::string_view name);

// Why `path` cannot be an archive path, or nothing.
std::optional<PathProblem> archive_path_problem(std::string_view path);

// Why `path` cannot be the launch path: the archive path rules, and no batch
// file, whose command line Windows hands to cmd.exe, where the application's
// quoted arguments could run commands of their own.
std::optional<PathProblem> launch_path_problem(std::string_view path);

// Why `name` cannot be the install folder's name, or nothing: the rules for
// one name, and none of the folders that Windows and its applications share
// under the local application data folder, in any letter case (by the fold
// of letter_case.hpp, which the packer compares names with). A silent
// install removes the install folder whole, with whatever else is in it.
std::optional<PathProblem> install_folder_problem(std::string_view name);

// The reason as one clause, such as `the name "AUX" is reserved for a device
// on Windows`; names in it are escaped and quoted.
std::string describe(const PathProblem& problem);

// The names along `path` from the folder it is joined onto: split at '\' and
// '/', with empty and "." parts left out. For an accepted path these are the
// folders and the file that Windows resolves it to.
std::vector<std::string_view> path_names(std::string_view path);

}  // namespace corvanta
