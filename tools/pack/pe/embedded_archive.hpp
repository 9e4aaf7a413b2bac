// Finds the archive inside a built launcher, a PE image laid out as
// launcher_format.hpp says.
#pragma once

#include "byte_view.hpp"

namespace corvanta::pack {

// The archive bytes of `file`: the `.cvarch` content of a PE image (a file
// that starts with "MZ"), or the whole file when it starts with the archive
// tag. The section is found through the PE headers, never by looking for the
// tag, which also occurs elsewhere in a launcher. The PE image must have a
// section table as `corvanta-pack launcher` writes it (see
// section_layout_problem), so that the bytes read are those the loader
// maps, and exactly one `.cvarch` (and at most one `.cvname`), as the
// launcher finds them by name. Throws PackError for a damaged or doctored
// PE image and for a file that is neither. Every command that reads a
// launcher reads it through this.
ByteView archive_in_file(ByteView file);

}  // namespace corvanta::pack
