#include "tree_scan.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "archive_check.hpp"
#include "archive_rules.hpp"
#include "escape.hpp"
#include "text.hpp"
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
  fs::path source;  // what is read: `path`, or a followed link's target
  bool followed = false;
};

// True when a sorts before b: by folded name, then (never needed once case
// clashes are refused) by bytes.
bool name_order(const Child& a, const Child& b) { return a.key != b.key ? a.key < b.key : a.name < b.name; }

const char* kind_name(platform::Kind kind) {
  switch (kind) {
    case platform::Kind::link:
      return "is a symbolic link, which the archive cannot hold (it is not followed; --follow-links stores "
             "what it leads to when that lies inside APP_DIR)";
    case platform::Kind::pipe: return "is a named pipe, not a regular file";
    case platform::Kind::socket: return "is a socket, not a regular file";
    case platform::Kind::character_device:
    case platform::Kind::block_device: return "is a device, not a regular file";
    default: return "is not a regular file or folder";
  }
}

// The key exclusions match a name by: a name that is not UTF-8 (refused
// unless left out) is matched with U+FFFD for its ill-formed bytes.
std::u32string match_key(const std::string& name) {
  if (decode_utf8_strict(name)) return folded_key(name);
  return folded_key(decode_utf8_lossy({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}));
}

struct Walk {
  const ScanRules& rules;
  fs::path root;                          // APP_DIR resolved, when links are followed
  std::vector<FileIdentity> folders;      // the folders being scanned, from APP_DIR down
  std::vector<std::size_t> rule_matches;  // per rule
  TreeScan& scan;
};

bool same_object(const FileIdentity& a, const FileIdentity& b) { return a.device == b.device && a.inode == b.inode; }

// Resolves a link to what it leads to, which must lie inside APP_DIR.
void follow_link(Child& child, const Walk& walk, platform::Kind& kind) {
  std::error_code error;
  fs::path target = fs::canonical(child.path, error);
  if (error == std::errc::no_such_file_or_directory)
    refuse(child.path, "is a symbolic link to nothing (what it names does not exist)");
  if (error == std::errc::too_many_symbolic_link_levels)
    refuse(child.path, "is a symbolic link in a loop of links, which leads to no file");
  if (error) refuse(child.path, "is a symbolic link that cannot be followed: " + error.message());
  const fs::path inside = target.lexically_relative(walk.root);
  if (inside.empty() || *inside.begin() == "..")
    refuse(child.path, "is a symbolic link to " + platform::utf8_of(target) +
                           ", outside APP_DIR; only links inside APP_DIR are followed");
  int status_error = 0;
  std::optional<platform::Status> status = platform::status_of(target, status_error);
  if (!status) refuse(child.path, "is a symbolic link to " + platform::utf8_of(target) + ": " +
                                      platform::error_text(status_error));
  kind = status->kind;
  child.identity = status->identity;
  child.source = std::move(target);
  child.followed = true;
}

std::vector<Child> read_folder(const fs::path& folder, std::vector<std::u32string>& names, Walk& walk) {
  std::vector<Child> children;
  std::string error;
  std::optional<std::vector<fs::path>> entries = platform::list_folder(folder, error);
  if (!entries) refuse(folder, "cannot read folder: " + error);
  for (fs::path& entry : *entries) {
    Child child;
    child.path = std::move(entry);
    child.name = platform::utf8_of(child.path.filename());
    // A name Windows cannot hold may not even be looked at there (`aux.txt`
    // opens the device): its status failing is refused after the name is.
    int status_error = 0;
    std::optional<platform::Status> status = platform::status_of(child.path, status_error);
    platform::Kind kind = status ? status->kind : platform::Kind::other;
    if (status) child.identity = status->identity;
    child.source = child.path;
    // Whether a link leads to a folder decides a folders-only pattern; one
    // that cannot be followed is refused below unless it is left out.
    std::optional<PackError> unfollowed;
    if (kind == platform::Kind::link && walk.rules.follow_links) {
      try {
        follow_link(child, walk, kind);
      } catch (const PackError& why) {
        unfollowed = why;
      }
    }
    names.push_back(match_key(child.name));
    bool left_out = false;
    for (std::size_t r = 0; r < walk.rules.exclude.size() && !left_out; ++r)
      if (walk.rules.exclude[r].pattern.matches(names, kind == platform::Kind::folder)) {
        left_out = true;
        ++walk.rule_matches[r];
      }
    names.pop_back();
    if (left_out) {
      ++(kind == platform::Kind::folder ? walk.scan.folders_left_out : walk.scan.files_left_out);
      continue;
    }
    if (auto problem = windows_name_problem(child.name)) refuse(child.path, *problem);
    // Named escaped: as it is, the name would forge or reorder this very line.
    if (auto problem = misleading_name_problem(child.name))
      throw PackError(quoted_path(platform::utf8_of(child.path)) + ": " + *problem);
    if (!status) refuse(child.path, platform::error_text(status_error));
    if (unfollowed) throw *unfollowed;
    if (kind != platform::Kind::regular && kind != platform::Kind::folder) refuse(child.path, kind_name(kind));
    child.is_folder = kind == platform::Kind::folder;
    if (child.is_folder && child.followed)
      for (const FileIdentity& open : walk.folders)
        if (same_object(open, child.identity))
          refuse(child.path, "is a symbolic link to " + platform::utf8_of(child.source) +
                                 ", a folder that holds the link: following it would never end");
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
  ShortNameIndex short_names;
  for (const Child& child : children) short_names.add(child.name);
  for (const Child& alias : children)
    if (std::optional<std::size_t> other = short_names.first_long_name_for(alias.name))
      refuse(alias.path, "may be the short name Windows gives to " + platform::utf8_of(children[*other].path) +
                             " on a volume that keeps 8.3 names, and the two would overwrite each "
                             "other; rename one of them");
  std::stable_partition(children.begin(), children.end(), [](const Child& c) { return !c.is_folder; });
  return children;
}

// Appends the files under `folder`; returns how many.
std::size_t scan_folder(const fs::path& folder, const std::string& archive_prefix, std::vector<std::u32string>& names,
                        Walk& walk) {
  TreeScan& scan = walk.scan;
  std::size_t added = 0;
  for (Child& child : read_folder(folder, names, walk)) {
    std::string archive_path = archive_prefix + '\\' + child.name;
    if (!child.is_folder) {
      // Each name passed; what is left is the path's length.
      if (std::optional<PathProblem> problem = archive_path_problem(archive_path))
        refuse(child.path, describe(*problem));
      scan.files.push_back({std::move(archive_path), std::move(child.source), child.identity});
      ++added;
      continue;
    }
    const std::size_t warnings_before = scan.warnings.size();
    const std::size_t left_out_before = scan.files_left_out + scan.folders_left_out;
    names.push_back(child.key);
    walk.folders.push_back(child.identity);
    const std::size_t below = scan_folder(child.source, archive_path, names, walk);
    walk.folders.pop_back();
    names.pop_back();
    if (below == 0) {
      // One warning for the topmost folder of a file-less subtree; none for
      // one emptied by exclusions, which is what was asked for.
      scan.warnings.resize(warnings_before);
      if (scan.files_left_out + scan.folders_left_out == left_out_before)
        scan.warnings.push_back(
            platform::utf8_of(child.path) +
            ": folder holds no files; the archive cannot hold an empty folder, so it is left out");
    }
    added += below;
  }
  return added;
}

}  // namespace

// Asks platform::status_of, as read_folder does, so the identity is obtained the same way as the
// one stored in SourceFile.
FileIdentity identity_of(const fs::path& path) {
  int error = 0;
  std::optional<platform::Status> status = platform::status_of(path, error);
  if (!status) refuse(path, platform::error_text(error));
  return status->identity;
}

TreeScan scan_tree(const fs::path& app_dir, const ScanRules& rules) {
  int error = 0;
  std::optional<platform::Status> status = platform::followed_status_of(app_dir, error);
  if (!status) refuse(app_dir, platform::error_text(error));
  if (status->kind != platform::Kind::folder) refuse(app_dir, "not a folder");
  TreeScan scan{app_dir, {}, {}};
  Walk walk{rules, {}, {status->identity}, std::vector<std::size_t>(rules.exclude.size()), scan};
  if (rules.follow_links) {
    std::error_code resolve_error;
    walk.root = fs::canonical(app_dir, resolve_error);
    if (resolve_error) refuse(app_dir, resolve_error.message());
  }
  std::vector<std::u32string> names;
  if (scan_folder(app_dir, ".", names, walk) == 0) {
    if (scan.files_left_out + scan.folders_left_out > 0)
      refuse(app_dir, "holds no files once the exclusions leave out " + std::to_string(scan.files_left_out) +
                          " files and " + std::to_string(scan.folders_left_out) +
                          " folders; an archive needs at least the application's executable");
    refuse(app_dir, "holds no files; an archive needs at least the application's executable");
  }
  for (std::size_t r = 0; r < rules.exclude.size(); ++r)
    if (rules.exclude[r].warn_if_unused && walk.rule_matches[r] == 0)
      scan.warnings.push_back(rules.exclude[r].origin + " " + escape_quoted(rules.exclude[r].pattern.text()) +
                              ": left nothing out (patterns are relative to APP_DIR)");
  return scan;
}

}  // namespace corvanta::pack
