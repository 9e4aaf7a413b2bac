#include "diff_command.hpp"

#include <algorithm>
#include <iomanip>
#include <map>
#include <set>

#include "archive_rules.hpp"
#include "pack_error.hpp"

namespace corvanta::pack {

namespace {

constexpr const char* USAGE = R"(usage: corvanta-pack diff OLD NEW [--jobs N]

Prints what a user's next start does when the launcher of NEW replaces that
of OLD, over an install of OLD: a launcher compares each file's stored MD5
with the file on disk and rewrites it when they differ, writes a missing one,
and never deletes a file it no longer carries. OLD and NEW are archives or
built launchers (signed ones too); both must pass `verify`. Paths match as
Windows matches them: in any letter case, and .\a, a, \a and .\.\a alike.

One line per file of NEW that the start writes, in archive order:
  rewritten     on disk with other content
  added         not on disk yet
  not written   a file of OLD stands where it needs a folder: the write fails
                and the launcher goes on without a word
  fails         a folder of OLD stands where it goes: the launcher ends with
                a fatal error there, on every start, and starts nothing
then "left on disk" for each file of OLD that NEW no longer lists, the
launch path, a total of the files and the bytes to write (unpacked sizes),
and what a --silent-install start, which wipes the folder first, writes
instead. Unchanged files are counted, not listed. Both launchers are taken to
install into the same folder.

  --jobs N   decoding threads for the check (default: every core)
)";

std::string joined(std::string_view path) {
  std::string text;
  for (std::string_view name : path_names(path)) (text += '\\') += name;
  return text;
}

// OLD's install: the files by key, and each folder by key with a file of
// OLD inside it.
struct Install {
  std::map<std::u32string, std::size_t> files;
  std::map<std::u32string, std::size_t> folders;

  explicit Install(const ArchiveIndex& index) {
    for (std::size_t i = 0; i < index.entries.size(); ++i) {
      const std::string& path = index.entries[i].path;
      std::size_t levels = path_names(path).size();
      files.emplace(windows_key(path), i);
      for (std::size_t level = 1; level < levels; ++level) folders.emplace(windows_key(path, level), i);
    }
  }

  // The file of OLD that stands where `path` needs a folder, if any.
  std::optional<std::size_t> file_in_the_way(std::string_view path) const {
    std::size_t levels = path_names(path).size();
    for (std::size_t level = 1; level < levels; ++level)
      if (auto it = files.find(windows_key(path, level)); it != files.end()) return it->second;
    return std::nullopt;
  }
};

std::string digest(const FileEntry& entry) { return {entry.md5.begin(), entry.md5.end()}; }

void line(std::ostream& out, std::string_view what, std::optional<std::uint64_t> bytes, std::string_view path,
          const std::string& note = {}) {
  out << std::left << std::setw(13) << what << std::right << std::setw(12)
      << (bytes ? std::to_string(*bytes) : "") << "  " << shown_path(path);
  if (!note.empty()) out << "  (" << note << ')';
  out << '\n';
}

}  // namespace

void describe_update(const VerifiedArchive& old_archive, const VerifiedArchive& new_archive,
                     std::ostream& out) {
  const ArchiveIndex& old_index = old_archive.index();
  const ArchiveIndex& new_index = new_archive.index();
  const Install install(old_index);
  std::size_t unchanged = 0, rewritten = 0, added = 0, not_written = 0, not_reached = 0;
  std::uint64_t bytes = 0, all_bytes = 0;
  std::set<std::u32string> listed;
  for (std::size_t i = 0; i < new_index.entries.size(); ++i) all_bytes += new_archive.size(i);

  for (std::size_t i = 0; i < new_index.entries.size(); ++i) {
    const FileEntry& entry = new_index.entries[i];
    const std::u32string key = windows_key(entry.path);
    listed.insert(key);
    const std::uint64_t size = new_archive.size(i);
    if (auto folder = install.folders.find(key); folder != install.folders.end()) {
      // Opening a folder as a file fails, which a launcher takes as fatal.
      not_reached = new_index.entries.size() - i - 1;
      line(out, "fails", std::nullopt, entry.path,
           "a folder of OLD stands here, holding " + shown_path(old_index.entries[folder->second].path) +
               ": the start ends with a fatal error, on every start, before " + std::to_string(not_reached) +
               " more files and the launch");
      for (std::size_t rest = i + 1; rest < new_index.entries.size(); ++rest)
        listed.insert(windows_key(new_index.entries[rest].path));
      break;
    }
    if (std::optional<std::size_t> file = install.file_in_the_way(entry.path)) {
      ++not_written;
      line(out, "not written", size, entry.path,
           "OLD's file " + shown_path(old_index.entries[*file].path) + " stands where this needs a folder");
      continue;
    }
    auto old_file = install.files.find(key);
    if (old_file == install.files.end()) {
      ++added;
      bytes += size;
      line(out, "added", size, entry.path);
      continue;
    }
    const FileEntry& old_entry = old_index.entries[old_file->second];
    if (digest(old_entry) == digest(entry)) {
      ++unchanged;
      continue;
    }
    ++rewritten;
    bytes += size;
    // Windows keeps the existing file's name when it rewrites it.
    line(out, "rewritten", size, entry.path,
         joined(old_entry.path) == joined(entry.path) ? "" : "on disk as " + shown_path(old_entry.path));
  }

  std::size_t left = 0;
  for (const FileEntry& entry : old_index.entries)
    if (!listed.contains(windows_key(entry.path))) {
      ++left;
      line(out, "left on disk", std::nullopt, entry.path);
    }

  out << "launch path: ";
  if (windows_key(old_index.launch_path) == windows_key(new_index.launch_path))
    out << shown_path(new_index.launch_path) << " (unchanged)\n";
  else
    out << shown_path(old_index.launch_path) << " -> " << shown_path(new_index.launch_path) << '\n';

  out << unchanged << " unchanged, " << rewritten << " rewritten, " << added << " added";
  if (not_written) out << ", " << not_written << " not written";
  if (not_reached) out << ", " << not_reached << " not reached";
  out << ", " << left << " left on disk: " << bytes << " bytes to write\n"
      << "a --silent-install start wipes the install folder first, then writes all "
      << new_index.entries.size() << " files (" << all_bytes << " bytes) and leaves nothing of OLD\n";
}

int run_diff_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  InspectArgs parsed;
  try {
    parsed = parse_inspect_args(args, "OLD", "NEW");
  } catch (const UsageError& error) {
    err << "corvanta-pack: " << error.text << " (see corvanta-pack diff --help)\n";
    return 2;
  }
  if (parsed.help) {
    out << USAGE;
    return 0;
  }
  return run_reporting_failures(err, [&] {
    VerifiedArchive old_archive(parsed.first, parsed.jobs);
    VerifiedArchive new_archive(parsed.second, parsed.jobs);
    describe_update(old_archive, new_archive, out);
    return 0;
  });
}

}  // namespace corvanta::pack
