// corvanta-pack extract FILE DIR: unpacks an archive or a launcher into a
// new folder as a launcher installs it, without running anything.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "verified_archive.hpp"

namespace corvanta::pack {

struct ExtractedFile {
  std::string path;  // under DIR, names joined by '/', folders spelled as on disk
  std::uint64_t size = 0;
};

// Writes every record of `archive` under the folder `dir`, which must not
// exist or be an empty folder (not a link to one): nothing in it can then be
// overwritten or followed. The tree is made in a hidden folder beside `dir`,
// only the user's until it is complete, with every folder and file created
// relative to its parent's descriptor (O_NOFOLLOW, O_EXCL), and renamed to
// `dir` at the end; a failure removes it, so `dir` appears whole or not at
// all. Windows' path forms (`.\a\b`, `a/b`, `\a\b`) all give a/b, and names
// that Windows holds as one folder (`Data`, `data`) are one folder, spelled
// as first created. Each file is decoded straight into place through a
// buffer, its size and MD5 checked as it goes, so memory does not grow with
// the files. Throws PackError naming what failed.
std::vector<ExtractedFile> extract_archive(const VerifiedArchive& archive, const std::string& dir);

}  // namespace corvanta::pack
