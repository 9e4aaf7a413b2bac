// The folders below the install folder as the writes reach them: each level
// opened, or created, relative to the handle of the one above, and held only
// when it is the folder of that name itself, never a link nor reached
// through one. A file created or replaced in such a folder is inside the
// install folder, whatever its path leads to meanwhile.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bin_reader.hpp"
#include "win32.hpp"

namespace corvanta {

// One folder of the install folder held open: its name in the folder above
// (empty for the install folder), its handle and its path as the system
// names it (see object_path).
struct OpenFolder {
  std::u16string name;
  UniqueHandle handle;
  std::u16string object_path;
};

// The install folder, then each level down to the folder the last write went
// through: entries come folder by folder, so most writes find their folder
// open already.
struct OpenFolders {
  std::u16string root;  // the install folder, in the \\?\ form
  std::vector<OpenFolder> chain;
};

// The folders of the install folder `dir`, opened on the first call.
OpenFolders& open_folders(InstallDir& dir);

// The folder `relative` (names below the install folder, joined by '\'; empty
// for the install folder itself), with every missing level created on the
// way. Nothing when a level cannot be opened or created, or is not the
// folder of its name itself: a link (on Windows a reparse point; under Wine,
// whose Unix symlinks show as what they point at, an object of another
// path), a file. The install folder itself is opened by its path, links
// followed: a redirected profile is written as usual. Valid until the next
// call.
const OpenFolder* reach_folder(OpenFolders& folders, std::u16string_view relative);

}  // namespace corvanta
