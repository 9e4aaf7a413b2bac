// Walks an application folder into the list of files the archive will hold,
// in archive order, refusing what the archive or Windows cannot hold.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "exclude_pattern.hpp"
#include "platform.hpp"

namespace corvanta::pack {

struct SourceFile {
  std::string archive_path;      // `.\dir\name`, UTF-8
  std::filesystem::path source;  // APP_DIR joined with the relative path
  FileIdentity identity;
};

struct TreeScan {
  std::filesystem::path root;  // APP_DIR
  std::vector<SourceFile> files;
  std::vector<std::string> warnings;  // folders left out because they hold no files
  // Entries an exclusion matched (a folder counts once, not what it holds).
  std::size_t files_left_out = 0;
  std::size_t folders_left_out = 0;
};

// What the scan leaves out and whether it follows links.
struct ScanRules {
  std::vector<ExcludeRule> exclude;
  // A symbolic link whose target lies inside APP_DIR is taken as that
  // target (a file's content, a folder's files); one leading outside, to
  // nothing or round in a loop is refused either way.
  bool follow_links = false;
};

// Each folder's files, then its subfolders, each group ordered by name with
// letters folded to upper case. Throws PackError naming the first offender:
// a bad name, a case clash, a name that may be another one's 8.3 short name,
// a link, anything not a regular file or folder, an unreadable folder, or a
// tree without files. What `rules` exclude is never looked at further.
TreeScan scan_tree(const std::filesystem::path& app_dir, const ScanRules& rules = {});

// The identity of `path` without following a link; throws PackError.
FileIdentity identity_of(const std::filesystem::path& path);

}  // namespace corvanta::pack
