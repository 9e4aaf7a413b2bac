// Removing a folder tree without following links or junctions, by handles
// only, so a folder swapped for a link half-way cannot redirect the removal.
#pragma once

#include <cstdint>
#include <string>

namespace corvanta {

// Removes `root` and everything below it. A link (the root included) is
// removed as itself and never entered. A handle that reaches another object
// than the one listed (Wine shows a Unix symlink so, and cannot remove it) is
// left alone, and the removal stops there. Read-only files are removed; the
// attribute stays on any other hard link of the file. Returns 0 or the first
// Windows error that stopped the removal (ERROR_DIRECTORY when `root` is no
// folder, ERROR_NOT_SUPPORTED at a link that cannot be removed as itself).
std::uint32_t remove_tree(const std::u16string& root);

}  // namespace corvanta
