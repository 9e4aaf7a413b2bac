// The archive each launcher carries, and the install folder name it may
// carry, found at run time through the launcher's own section table in
// memory (launcher_format.hpp): the launcher never opens its own file.
#pragma once

#include <string_view>

#include "byte_view.hpp"
#include "launcher_format.hpp"

namespace corvanta {

// The archive bytes. A missing, duplicated or short `.cvarch` is fatal like a
// malformed archive ("bin file is not valid!").
ByteView archive_bytes();

// The install folder's name: the `.cvname` text, or APP_FOLDER_NAME for a
// launcher without one. A `.cvname` that is not a single folder name is
// fatal like a malformed archive.
std::u16string_view install_folder_name();

}  // namespace corvanta
