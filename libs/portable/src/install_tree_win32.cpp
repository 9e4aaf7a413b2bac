#include "install_tree.hpp"

#include <utility>

#include "handle_path.hpp"

namespace corvanta {
namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK FOLDER_ACCESS = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

// Creates `folder` (in the \\?\ form) and every missing level above it. Results
// are discarded: a failure shows as the folder not opening after.
void create_folders(std::u16string folder) {
  // Each level that is missing has its separator replaced by the string's end
  // until one can be created, then the levels are restored and created
  // outermost first. No recursion: a tree may be thousands of levels deep.
  std::vector<std::size_t> cuts;
  while (!CreateDirectoryW(wide(folder), nullptr) && GetLastError() == ERROR_PATH_NOT_FOUND) {
    std::size_t cut = std::u16string_view(folder.c_str()).find_last_of(u'\\');
    if (cut == std::u16string::npos || cut <= 3) return;  // only the \\?\ prefix is left
    folder[cut] = u'\0';
    cuts.push_back(cut);
  }
  while (!cuts.empty()) {
    folder[cuts.back()] = u'\\';
    cuts.pop_back();
    CreateDirectoryW(wide(folder), nullptr);
  }
}

// The install folder, by its path, created with the levels above it where
// missing. Only the folders below it are held to be themselves.
bool open_install_folder(OpenFolders& folders) {
  for (bool created = false;; created = true) {
    UniqueHandle handle(CreateFileW(wide(folders.root), FOLDER_ACCESS | SYNCHRONIZE, SHARE_ALL,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (handle.valid()) {
      OpenFolder top{u"", std::move(handle), {}};
      if (object_path(top.handle.get(), top.object_path) != 0) return false;
      folders.chain.push_back(std::move(top));
      return true;
    }
    DWORD error = GetLastError();
    if (created || (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)) return false;
    create_folders(folders.root);
  }
}

// Whether `folder`, opened as the child `name` of `parent`, is that folder
// itself.
bool is_folder_itself(HANDLE folder, const OpenFolder& parent, std::u16string_view name,
                      std::u16string& path) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  return GetFileInformationByHandleEx(folder, FileAttributeTagInfo, &tag, sizeof tag) &&
         !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && object_path(folder, path) == 0 &&
         is_child_path(path, parent.object_path, name);
}

// The child folder `name` of `parent`, opened, or created where missing.
bool open_child_folder(const OpenFolder& parent, std::u16string_view name, OpenFolder& child) {
  HANDLE folder = parent.handle.get();
  DWORD error = open_child(folder, name, FOLDER_ACCESS, FILE_OPEN, FILE_DIRECTORY_FILE, child.handle);
  if (error == ERROR_FILE_NOT_FOUND) {
    error = open_child(folder, name, FOLDER_ACCESS, FILE_CREATE, FILE_DIRECTORY_FILE, child.handle);
    if (error == 0) {
      // New in a folder that is itself, under the name given: the system
      // names it after the two, and no query need ask.
      child.object_path = parent.object_path;
      if (!child.object_path.ends_with(u'\\')) child.object_path += u'\\';
      child.object_path += name;
      return true;
    }
    // Taken meanwhile, or a link whose target is gone (which Wine cannot
    // open): opened as what it is now, and checked.
    if (error == ERROR_ALREADY_EXISTS)
      error = open_child(folder, name, FOLDER_ACCESS, FILE_OPEN, FILE_DIRECTORY_FILE, child.handle);
  }
  return error == 0 && is_folder_itself(child.handle.get(), parent, name, child.object_path);
}

}  // namespace

void OpenFoldersCloser::operator()(OpenFolders* folders) const { delete folders; }

OpenFolders& open_folders(InstallDir& dir) {
  if (!dir.open_folders)
    dir.open_folders.reset(new OpenFolders{extended_path(dir.path), {}});
  return *dir.open_folders;
}

const OpenFolder* reach_folder(OpenFolders& folders, std::u16string_view relative) {
  std::vector<OpenFolder>& chain = folders.chain;
  if (chain.empty() && !open_install_folder(folders)) return nullptr;
  // The levels shared with the last folder reached stay open; the rest are
  // closed and the new ones opened below them.
  std::size_t depth = 1;
  for (std::size_t start = 0; start < relative.size();) {
    std::size_t end = relative.find(u'\\', start);
    if (end == std::u16string_view::npos) end = relative.size();
    std::u16string_view name = relative.substr(start, end - start);
    start = end + 1;
    if (depth < chain.size() && chain[depth].name == name) {
      ++depth;
      continue;
    }
    chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(depth), chain.end());
    OpenFolder child;
    if (!open_child_folder(chain.back(), name, child)) return nullptr;
    child.name = name;
    chain.push_back(std::move(child));
    ++depth;
  }
  chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(depth), chain.end());
  return &chain.back();
}

}  // namespace corvanta
