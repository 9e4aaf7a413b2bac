// The program a launcher starts: the --launch setting resolved to one file of
// the scanned tree, held to the launcher's rules for a launch path, and read
// just far enough to know that it is a 64-bit Windows program. All of it runs
// before anything is compressed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tree_scan.hpp"

namespace corvanta::pack {

// Why the file at `path` is not a 64-bit Windows program (PE headers: "MZ",
// the "PE\0\0" signature it points to, machine x64, an executable image and
// not a DLL), or nothing when it is one. Throws PackError when it cannot be
// read.
std::optional<std::string> windows_program_problem(const std::filesystem::path& path);

// `given` in its normalised form (`.\dir\name.exe`). Throws PackError, naming
// `given`, when it is no relative path or a launch path a launcher refuses (a
// batch file among them). Needs no tree, so it runs before the scan.
std::string launch_path_form(const std::string& given);

// The archive path of the file `given` names (normalised: `.\dir\name.exe`).
// Throws PackError, naming `given`, when it is no relative path, a launch path
// a launcher refuses (a batch file among them), no file of the tree, or no
// 64-bit Windows program.
std::string resolve_launch_program(const TreeScan& scan, const std::string& given);

}  // namespace corvanta::pack
