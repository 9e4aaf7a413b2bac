#include "tree_scan.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "archive_check.hpp"
#include "archive_rules.hpp"
#include "windows_names.hpp"
#include "pack_error.hpp"
#include "platform.hpp"

namespace corvanta::pack {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse(const fs::path& path, const std::string& why) {
  throw PackError(platform::utf8_of(path) + ": " + why);
}

struct Child {
  std::string name;
  std::u32string key;  // the name folded to upper case, the sort and clash key
  fs::path path;
  bool is_folder = false;
  FileIdentity identity;
};

// True when a sorts before b: by folded name, then (never needed once case
// clashes are refused) by bytes.
bool name_order(const Child& a, const Child& b) { return a.key != b.key ? a.key < b.key : a.name < b.name; }

const char* kind_name(platform::Kind kind) {
  switch (kind) {
    case platform::Kind::link: return "is a symbolic link, which the archive cannot hold (it is not followed)";
    case platform::Kind::pipe: return "is a named pipe, not a regular file";
    case platform::Kind::socket: return "is a socket, not a regular file";
    case platform::Kind::character_device:
    case platform::Kind::block_device: return "is a device, not a regular file";
    default: return "is not a regular file or folder";
  }
}

std::vector<Child> read_folder(const fs::path& folder) {
  std::vector<Child> children;
  std::string error;
  std::optional<std::vector<fs::path>> entries = platform::list_folder(folder, error);
  if (!entries) refuse(folder, "cannot read folder: " + error);
  for (fs::path& entry : *entries) {
    Child child;
    child.path = std::move(entry);
    child.name = platform::utf8_of(child.path.filename());
    if (auto problem = windows_name_problem(child.name)) refuse(child.path, *problem);
    // Named escaped: as it is, the name would forge or reorder this very line.
    if (auto problem = misleading_name_problem(child.name))
      throw PackError(quoted_path(platform::utf8_of(child.path)) + ": " + *problem);
    int status_error = 0;
    std::optional<platform::Status> status = platform::status_of(child.path, status_error);
    if (!status) refuse(child.path, platform::error_text(status_error));
    if (status->kind != platform::Kind::regular && status->kind != platform::Kind::folder)
      refuse(child.path, kind_name(status->kind));
    child.is_folder = status->kind == platform::Kind::folder;
    child.identity = status->identity;
    child.key = folded_key(child.name);
    children.push_back(std::move(child));
  }

  std::sort(children.begin(), children.end(), name_order);
  // Windows keeps one of two names that differ only in case.
  for (std::size_t i = 1; i < children.size(); ++i)
    if (children[i].key == children[i - 1].key)
      refuse(children[i].path, "differs only in letter case from " + platform::utf8_of(children[i - 1].path) +
                                   ", and Windows holds the two as one name");
  // On a volume that keeps 8.3 names, writing one of these overwrites the
  // other's file on every start.
  ShortNameIndex names;
  for (const Child& child : children) names.add(child.name);
  for (const Child& alias : children)
    if (std::optional<std::size_t> other = names.first_long_name_for(alias.name))
      refuse(alias.path, "may be the short name Windows gives to " + platform::utf8_of(children[*other].path) +
                             " on a volume that keeps 8.3 names, and the two would overwrite each "
                             "other; rename one of them");
  std::stable_partition(children.begin(), children.end(), [](const Child& c) { return !c.is_folder; });
  return children;
}

// Appends the files under `folder`; returns how many.
std::size_t scan_folder(const fs::path& folder, const std::string& archive_prefix, TreeScan& scan) {
  std::size_t added = 0;
  for (Child& child : read_folder(folder)) {
    std::string archive_path = archive_prefix + '\\' + child.name;
    if (!child.is_folder) {
      // Each name passed; what is left is the path's length.
      if (std::optional<PathProblem> problem = archive_path_problem(archive_path))
        refuse(child.path, describe(*problem));
      scan.files.push_back({std::move(archive_path), std::move(child.path), child.identity});
      ++added;
      continue;
    }
    std::size_t warnings_before = scan.warnings.size();
    std::size_t below = scan_folder(child.path, archive_path, scan);
    if (below == 0) {
      // One warning for the topmost folder of a file-less subtree.
      scan.warnings.resize(warnings_before);
      scan.warnings.push_back(
          platform::utf8_of(child.path) +
          ": folder holds no files; the archive cannot hold an empty folder, so it is left out");
    }
    added += below;
  }
  return added;
}

}  // namespace

FileIdentity identity_of(const fs::path& path) {
  int error = 0;
  std::optional<platform::Status> status = platform::status_of(path, error);
  if (!status) refuse(path, platform::error_text(error));
  return status->identity;
}

TreeScan scan_tree(const fs::path& app_dir) {
  int error = 0;
  std::optional<platform::Status> status = platform::followed_status_of(app_dir, error);
  if (!status) refuse(app_dir, platform::error_text(error));
  if (status->kind != platform::Kind::folder) refuse(app_dir, "not a folder");
  TreeScan scan{app_dir, {}, {}};
  if (scan_folder(app_dir, ".", scan) == 0)
    refuse(app_dir, "holds no files; an archive needs at least the application's executable");
  return scan;
}

}  // namespace corvanta::pack
