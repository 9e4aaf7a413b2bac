// The per-user install folder and its silent-install wipe.
#pragma once

#include <optional>
#include <string>

#include "launcher_format.hpp"

namespace corvanta {

// The local application data folder joined with the install folder's name
// (APP_FOLDER_NAME unless the launcher carries another), or nothing when the
// shell has no such folder. Neither tested nor created here.
std::optional<std::u16string> find_install_dir();

// "not found data local dir" on standard error.
void report_missing_folder();

// Removes the install folder tree without following links; every failure is
// discarded.
void wipe_install_dir(const std::u16string& install_dir);

}  // namespace corvanta
