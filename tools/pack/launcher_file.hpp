// Finds the archive inside a built launcher: a PE image whose section
// `.cvarch` holds an 8-byte little-endian length and then that many bytes.
#pragma once

#include "bin_reader.hpp"

namespace corvanta::pack {

inline constexpr char ARCHIVE_SECTION[] = ".cvarch";

// The archive bytes of `file`: the `.cvarch` content of a PE image (a file
// that starts with "MZ"), or the whole file when it starts with the archive
// tag. The section is found through the PE headers, never by looking for the
// tag, which also occurs elsewhere in a launcher. Throws PackError for a
// damaged PE image and for a file that is neither.
ByteView archive_in_file(ByteView file);

}  // namespace corvanta::pack
