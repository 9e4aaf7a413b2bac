// The archive each launcher carries, and the install folder name it may
// carry, found at run time through the launcher's own section table in
// memory: the launcher never opens its own file.
//
// `.cvarch` holds an 8-byte little-endian length, then the archive. It is
// written by `corvanta-pack launcher`, which appends it to a copy of the
// prebuilt stub.
//
// `.cvname`, when present, holds the install folder's name as UTF-16LE up to
// a terminating NUL unit; it is written by `corvanta-pack launcher
// --install-folder NAME`.
//
// `.cvstub` holds STUB_MARK, NUL included: the stub's build puts it there
// (stub.cpp) and every launcher keeps it, and it is how `corvanta-pack
// launcher` tells the stub from any other program. A section of its own, so
// the packer finds it through the section table; strip leaves it, being
// loaded data rather than a symbol.
#pragma once

#include <string_view>

#include "bin_reader.hpp"

namespace corvanta {

inline constexpr char ARCHIVE_SECTION_NAME[] = ".cvarch";
inline constexpr char FOLDER_NAME_SECTION_NAME[] = ".cvname";
inline constexpr char STUB_MARK_SECTION_NAME[] = ".cvstub";
inline constexpr char STUB_MARK[] = "corvanta launcher stub";

// The archive bytes. A missing, duplicated or short `.cvarch` is fatal like a
// malformed archive ("bin file is not valid!").
ByteView archive_bytes();

// The install folder's name: the `.cvname` text, or APP_FOLDER_NAME for a
// launcher without one. A `.cvname` that is not a single folder name is
// fatal like a malformed archive.
std::u16string_view install_folder_name();

}  // namespace corvanta
