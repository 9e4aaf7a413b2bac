// corvanta-pack diff OLD NEW: what a user's next start does when the
// launcher of NEW replaces that of OLD, told without running either.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "verified_archive.hpp"

namespace corvanta::pack {

// Writes the update from an install of `old_archive` to `new_archive` as a
// launcher makes it, comparing each record's stored digest with the content
// on disk (OLD's content, whose digest OLD stores), paths found as Windows
// finds them (in any letter case and any of their spellings). One line per
// record of NEW in archive order that is not unchanged ("rewritten",
// "added", and "not written" or "fails" where a file of OLD stands where NEW
// needs a folder or the other way round), then one per file of OLD that NEW
// no longer lists ("left on disk"), the launch path, for two launchers what
// else differs (install folder, execution level, version block fields,
// signature), a total with the bytes to write, and what a --silent-install
// start does instead; as one JSON object when `json`. NEW in another install
// folder finds that folder empty. Returns whether the next start changes
// anything (see the diff's help).
bool describe_update(const VerifiedArchive& old_archive, const VerifiedArchive& new_archive, std::ostream& out,
                     bool json = false);

}  // namespace corvanta::pack
