// corvanta-pack diff OLD NEW: what a user's next start does when the
// launcher of NEW replaces that of OLD, told without running either.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "inspect_input.hpp"

namespace corvanta::pack {

// Writes the update from an install of `old_archive` to `new_archive` as a
// launcher makes it, comparing each record's stored digest with the content
// on disk (OLD's content, whose digest OLD stores), paths found as Windows
// finds them (in any letter case and any of their spellings). One line per
// record of NEW in archive order that is not unchanged ("rewritten",
// "added", and "not written" or "fails" where a file of OLD stands where NEW
// needs a folder or the other way round), then one per file of OLD that NEW
// no longer lists ("left on disk"), the launch path, a total with the bytes
// to write, and what a --silent-install start does instead.
void describe_update(const VerifiedArchive& old_archive, const VerifiedArchive& new_archive,
                     std::ostream& out);

// `corvanta-pack diff ...` with `args[0] == "diff"`; the exit status as
// run_cli's: 0 done, 1 an input is not a valid archive, 2 a usage error.
int run_diff_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace corvanta::pack
