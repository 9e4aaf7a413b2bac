#include "extract_command.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <map>
#include <random>

#include "archive_rules.hpp"
#include "bin_reader.hpp"
#include "names.hpp"
#include "pack_error.hpp"

namespace corvanta::pack {

namespace {

constexpr const char* USAGE = R"(usage: corvanta-pack extract FILE DIR [--jobs N]

Unpacks FILE, an archive or a built launcher (signed ones too), into DIR as a
launcher installs it: `.\a\b` becomes DIR/a/b, and names that Windows holds
as one folder (Data, data) are one folder. FILE must pass `verify` first:
every stream is decoded and its digest checked, every path held to the rules
a launcher applies, and two records for one file (also in another letter
case) refused, before anything is written. DIR must not exist or be an
empty folder, so that nothing in it is overwritten or followed; it appears
whole or not at all. Prints each file written (unpacked size and path under
DIR) and a total.

  --jobs N   decoding threads for the check (default: every core)
)";

[[noreturn]] void fail(const std::string& what, int error) {
  std::string text = what + ": " + std::strerror(error);
  if (error == ENAMETOOLONG)
    text += " (Linux holds at most 255 bytes in a name, where Windows holds 255 UTF-16 units)";
  throw PackError(text);
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// DIR as given, split into its parent folder (opened once: every later step
// works relative to it) and its name there.
struct Destination {
  std::string shown;
  Descriptor parent;
  std::string name;
};

Destination destination_of(const std::string& dir) {
  std::string text = dir;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::filesystem::path path(text);
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..")
    throw PackError(dir + ": name a new folder or an empty one, not \"" + text + "\"");
  std::filesystem::path parent = path.parent_path().empty() ? "." : path.parent_path();
  Descriptor fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) fail(parent.string() + ": cannot open the folder DIR goes in", errno);
  return {dir, std::move(fd), name};
}

// Refuses a DIR that exists and is not an empty folder, before the archive
// is decoded. The final rename holds to the same rule on its own: it puts a
// folder only where there is nothing or an empty folder, never a link.
void check_new_or_empty(const Destination& dir) {
  const char* rule =
      "extract writes only a new folder or an empty one, so that nothing in it is "
      "overwritten or followed";
  struct stat st;
  if (::fstatat(dir.parent.get(), dir.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    fail(dir.shown, errno);
  }
  if (S_ISLNK(st.st_mode)) throw PackError(dir.shown + ": is a symbolic link; " + rule);
  if (!S_ISDIR(st.st_mode)) throw PackError(dir.shown + ": exists and is not a folder; " + rule);
  int fd = ::openat(dir.parent.get(), dir.name.c_str(), FOLDER_FLAGS);
  DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!listing) {
    int error = errno;
    if (fd >= 0) ::close(fd);
    fail(dir.shown + ": cannot read the folder", error);
  }
  bool empty = true;
  while (dirent* entry = ::readdir(listing))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) empty = false;
  ::closedir(listing);
  if (!empty) throw PackError(dir.shown + ": is not empty; " + rule);
}

void write_all(int fd, ByteView bytes, const std::string& what) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) fail(what + ": cannot write", written < 0 ? errno : ENOSPC);
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

// The new tree, built under a hidden name beside DIR. Every object in it is
// created by this class relative to its parent's descriptor and recorded, so
// a failure removes exactly what was made, at any depth (a path of 32,000
// units is deeper than Linux resolves in one call).
class StagedTree {
 public:
  explicit StagedTree(const Destination& dir) : dir_(dir) {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && root_.get() < 0; ++attempt) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
      name_ = std::string(".corvanta-extract.") + suffix;
      // The user's alone until complete: nobody else can add to it meanwhile.
      if (::mkdirat(dir_.parent.get(), name_.c_str(), 0700) == 0) {
        root_ = Descriptor(::openat(dir_.parent.get(), name_.c_str(), FOLDER_FLAGS));
        if (root_.get() < 0) {
          int error = errno;
          ::unlinkat(dir_.parent.get(), name_.c_str(), AT_REMOVEDIR);
          fail(dir_.shown + ": cannot open the temporary folder " + name_ + " beside it", error);
        }
      } else if (errno != EEXIST) {
        fail(dir_.shown + ": cannot create a temporary folder beside it", errno);
      }
    }
    if (root_.get() < 0) fail(dir_.shown + ": cannot create a temporary folder beside it", EEXIST);
    folders_.push_back({0, {}});
  }
  StagedTree(const StagedTree&) = delete;
  StagedTree& operator=(const StagedTree&) = delete;

  ~StagedTree() {
    if (committed_) return;
    // Newest first: a folder's contents go before it.
    for (auto file = files_.rbegin(); file != files_.rend(); ++file)
      ::unlinkat(open_folder(file->first), file->second.c_str(), 0);
    for (std::size_t i = folders_.size() - 1; i > 0; --i)
      ::unlinkat(open_folder(folders_[i].parent), folders_[i].name.c_str(), AT_REMOVEDIR);
    cached_fd_ = Descriptor();
    root_ = Descriptor();
    ::unlinkat(dir_.parent.get(), name_.c_str(), AT_REMOVEDIR);
  }

  // Writes the record's content at its path; returns the path as written.
  std::string add_file(const FileEntry& entry, ByteView content) {
    std::vector<std::string_view> names = path_names(entry.path);
    std::size_t folder = 0;
    std::u32string key;
    std::string written;
    for (std::size_t level = 0; level + 1 < names.size(); ++level) {
      if (level != 0) key += U'\\';
      key += folded_key(names[level]);
      folder = folder_at(folder, key, names[level], written);
      written += folders_[folder].name + '/';
    }
    std::string name(names.back());
    written += name;
    int parent = open_folder(folder);
    if (parent < 0) fail(dir_.shown + ": cannot open the folder it made for " + written, errno);
    Descriptor file(
        ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.get() < 0) fail(dir_.shown + ": cannot create " + written, errno);
    files_.emplace_back(folder, name);
    write_all(file.get(), content, dir_.shown + "/" + written);
    return written;
  }

  // Puts the tree in DIR's place: the permissions a new folder gets, on
  // disk, then renamed. rename() replaces nothing but an empty folder.
  void commit() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(root_.get(), 0777 & ~mask) != 0) fail(dir_.shown + ": cannot set its permissions", errno);
    if (::syncfs(root_.get()) != 0) fail(dir_.shown + ": cannot write the files to disk", errno);
    if (::renameat(dir_.parent.get(), name_.c_str(), dir_.parent.get(), dir_.name.c_str()) != 0) {
      if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR)
        throw PackError(dir_.shown + ": something was put there while extracting; nothing was written to it");
      fail(dir_.shown + ": cannot rename the extracted folder " + name_ + " to it", errno);
    }
    committed_ = true;
  }

 private:
  struct Folder {
    std::size_t parent;
    std::string name;
  };

  // The folder `key` names inside `parent`: the one made for an earlier
  // record when Windows holds the two names as one, else a new one.
  std::size_t folder_at(std::size_t parent, const std::u32string& key, std::string_view name,
                        const std::string& written_parent) {
    if (auto it = by_key_.find(key); it != by_key_.end()) return it->second;
    std::string spelled(name);
    int parent_fd = open_folder(parent);
    if (parent_fd < 0 || ::mkdirat(parent_fd, spelled.c_str(), 0777) != 0)
      fail(dir_.shown + ": cannot create the folder " + written_parent + spelled, errno);
    folders_.push_back({parent, spelled});
    by_key_.emplace(key, folders_.size() - 1);
    return folders_.size() - 1;
  }

  // A descriptor of folder `index`, opened level by level from the root
  // without following a link, or -1 (errno set); valid until the next call.
  // Files of one folder come together, so the last one is kept.
  int open_folder(std::size_t index) {
    if (index == 0) return root_.get();
    if (index == cached_) return cached_fd_.get();
    std::vector<std::size_t> chain;
    for (std::size_t i = index; i != 0; i = folders_[i].parent) chain.push_back(i);
    Descriptor current;
    for (auto level = chain.rbegin(); level != chain.rend(); ++level) {
      int from = current.get() < 0 ? root_.get() : current.get();
      current = Descriptor(::openat(from, folders_[*level].name.c_str(), FOLDER_FLAGS));
      if (current.get() < 0) return -1;
    }
    cached_fd_ = std::move(current);
    cached_ = index;
    return cached_fd_.get();
  }

  const Destination& dir_;
  std::string name_;
  Descriptor root_;
  std::vector<Folder> folders_;  // [0] is the root
  std::map<std::u32string, std::size_t> by_key_;
  std::vector<std::pair<std::size_t, std::string>> files_;  // folder, name
  std::size_t cached_ = SIZE_MAX;
  Descriptor cached_fd_;
  bool committed_ = false;
};

}  // namespace

std::vector<ExtractedFile> extract_archive(const VerifiedArchive& archive, const std::string& dir) {
  Destination destination = destination_of(dir);
  check_new_or_empty(destination);
  StagedTree tree(destination);
  std::vector<ExtractedFile> files;
  const std::vector<FileEntry>& entries = archive.index().entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Decoded again, one file at a time: verify's decoding only hashed it.
    std::optional<OutputBuffer> content = decompress_entry(entries[i]);
    if (!content || content->size() != archive.size(i))
      throw PackError(dir + ": record " + std::to_string(i + 1) + " decoded differently the second time");
    files.push_back({tree.add_file(entries[i], content->bytes()), content->size()});
  }
  tree.commit();
  return files;
}

int run_extract_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  InspectArgs parsed;
  try {
    parsed = parse_inspect_args(args, "FILE", "DIR");
  } catch (const InspectUsageError& error) {
    err << "corvanta-pack: " << error.text << " (see corvanta-pack extract --help)\n";
    return 2;
  }
  if (parsed.help) {
    out << USAGE;
    return 0;
  }
  return run_reporting_failures(err, [&] {
    // DIR is looked at first: a refusal there costs no decoding.
    check_new_or_empty(destination_of(parsed.second));
    VerifiedArchive archive(parsed.first, parsed.jobs);
    std::vector<ExtractedFile> files = extract_archive(archive, parsed.second);
    std::uint64_t total = 0;
    out << std::setw(14) << "unpacked"
        << "  path\n";
    for (const ExtractedFile& file : files) {
      out << std::setw(14) << file.size << "  " << shown_path(file.path) << '\n';
      total += file.size;
    }
    out << "launch path: " << shown_path(archive.index().launch_path) << '\n'
        << files.size() << " files, " << total << " bytes written to " << parsed.second << '\n';
    return 0;
  });
}

}  // namespace corvanta::pack
