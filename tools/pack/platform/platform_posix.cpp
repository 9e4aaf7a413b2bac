// The packer's system calls on Linux.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

#include "pack_error.hpp"
#include "platform.hpp"
#include "signal_cleanup.hpp"
#include "staging_names.hpp"

namespace corvanta::pack::platform {

namespace fs = std::filesystem;

namespace {

Status status_from(const struct stat& st) {
  Status status;
  if (S_ISREG(st.st_mode))
    status.kind = Kind::regular;
  else if (S_ISDIR(st.st_mode))
    status.kind = Kind::folder;
  else if (S_ISLNK(st.st_mode))
    status.kind = Kind::link;
  else if (S_ISFIFO(st.st_mode))
    status.kind = Kind::pipe;
  else if (S_ISSOCK(st.st_mode))
    status.kind = Kind::socket;
  else if (S_ISCHR(st.st_mode))
    status.kind = Kind::character_device;
  else if (S_ISBLK(st.st_mode))
    status.kind = Kind::block_device;
  status.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  return status;
}

}  // namespace

std::string utf8_of(const fs::path& path) { return path.native(); }
fs::path path_of(std::string_view utf8) { return fs::path(std::string(utf8)); }

std::string error_text(int error) { return std::strerror(error); }

std::optional<Status> status_of(const fs::path& path, int& error) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    error = errno;
    return std::nullopt;
  }
  return status_from(st);
}

std::optional<Status> followed_status_of(const fs::path& path, int& error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    error = errno;
    return std::nullopt;
  }
  return status_from(st);
}

bool may_write_in(const fs::path& folder, int& error) {
  if (::access(folder.c_str(), W_OK) == 0) return true;
  error = errno;
  return false;
}

int open_for_reading(const fs::path& path, int& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) error = errno;
  return fd;
}

int open_for_reading_followed(const fs::path& path, int& error) {
  // O_NONBLOCK: a named pipe with no writer must not hold the open; a
  // regular file reads as without it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) error = errno;
  return fd;
}

int create_new(const fs::path& path, int& error) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) error = errno;
  return fd;
}

long long read_some(int fd, void* data, std::size_t size, int& error) {
  while (true) {
    ssize_t got = ::read(fd, data, size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    return got;
  }
}

long long read_at(int fd, void* data, std::size_t size, std::uint64_t offset, int& error) {
  while (true) {
    ssize_t got = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    return got;
  }
}

bool write_all(int fd, const void* data, std::size_t size, int& error) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    ssize_t put = ::write(fd, bytes, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      error = put < 0 ? errno : ENOSPC;
      return false;
    }
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

bool rewind(int fd, int& error) {
  if (::lseek(fd, 0, SEEK_SET) == 0) return true;
  error = errno;
  return false;
}

std::optional<Status> status_of(int fd, int& error) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error = errno;
    return std::nullopt;
  }
  return status_from(st);
}

void set_mode(int fd, unsigned mode) { (void)::fchmod(fd, static_cast<mode_t>(mode)); }
void touch(int fd) { (void)::futimens(fd, nullptr); }
void close(int fd) { ::close(fd); }

bool remove_file(const fs::path& path, int& error) {
  if (::unlink(path.c_str()) == 0) return true;
  error = errno;
  return false;
}

bool replace_file(const fs::path& from, const fs::path& to, int& error) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  error = errno;
  return false;
}

bool move_to_new(const fs::path& from, const fs::path& to, int& error) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  error = errno;
  if (error != EINVAL) return false;
  // A file system without RENAME_NOREPLACE: a hard link fails just as well
  // when the name is taken.
  if (::link(from.c_str(), to.c_str()) != 0) {
    error = errno;
    return false;
  }
  ::unlink(from.c_str());
  return true;
}

std::optional<std::string> open_to_others(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::string("cannot be looked at: ") + std::strerror(errno);
  if (st.st_uid != ::geteuid())
    return "belongs to user " + std::to_string(st.st_uid) + ", not to this one (" + std::to_string(::geteuid()) +
           ")";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("may be written by ") + (st.st_mode & S_IWOTH ? "every user" : "its group") + " (mode " +
           mode + ")";
  }
  return std::nullopt;
}

std::optional<std::vector<fs::path>> list_folder(const fs::path& folder, std::string& message) {
  std::vector<fs::path> entries;
  std::error_code error;
  fs::directory_iterator it(folder, error), end;
  for (; !error && it != end; it.increment(error)) entries.push_back(it->path());
  if (error) {
    message = error.message();
    return std::nullopt;
  }
  return entries;
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) != 0; }

std::size_t terminal_columns() {
  struct winsize size {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

std::optional<fs::path> own_executable() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return self;
}

// An installed prefix (bin/ and share/corvanta/), or the build tree.
std::vector<fs::path> stub_places() {
  return {"../share/corvanta/corvanta-stub.exe", "../windows/corvanta-stub.exe"};
}

fs::path user_cache_folder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // Only an absolute XDG_CACHE_HOME counts; a relative one is ignored, as
  // other programs that read it do.
  if (xdg && xdg[0] == '/') return fs::path(xdg) / "corvanta";
  const char* home = std::getenv("HOME");
  if (home && home[0] != '\0') return fs::path(home) / ".cache" / "corvanta";
  return {};
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// ---- StagedFolder ----------------------------------------------------------

namespace {

[[noreturn]] void fail(const std::string& what, int error) {
  std::string text = what + ": " + std::strerror(error);
  if (error == ENAMETOOLONG)
    text += " (Linux holds at most 255 bytes in a name, where Windows holds 255 UTF-16 units)";
  throw PackError(text);
}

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
  fs::path path(text);
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..")
    throw PackError(dir + ": name a new folder or an empty one, not \"" + text + "\"");
  fs::path parent = path.parent_path().empty() ? "." : path.parent_path();
  Descriptor fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) fail(parent.string() + ": cannot open the folder DIR goes in", errno);
  return {dir, std::move(fd), name};
}

// The final rename holds to the same rule on its own: it puts a folder only
// where there is nothing or an empty folder, never a link.
void check_destination(const Destination& dir) {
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

// The hidden folder's mark and tree, as names for the calls.
const std::string MARK(staging::MARK);
const std::string TREE(staging::TREE);

// Removes the staging folder `name` in `parent` if a run of this user left
// it: it holds a mark that nobody locks. A folder without the mark (not one
// of ours, or not marked yet) or with a live run's lock is left alone. The
// lock is held while it is removed, so two sweeps do not meet.
void sweep_if_stale(int parent, const char* name) {
  Descriptor folder(::openat(parent, name, FOLDER_FLAGS));
  struct stat st;
  if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid()) return;
  Descriptor mark(::openat(folder.get(), MARK.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (mark.get() < 0 || ::fstat(mark.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (::flock(mark.get(), LOCK_EX | LOCK_NB) != 0) return;
  cleanup::remove_tree(parent, name);
}

void sweep_stale_folders(int parent) {
  int fd = ::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!listing) {
    if (fd >= 0) ::close(fd);
    return;  // nothing to sweep where nothing can be listed
  }
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(listing))
    if (staging::is_folder_name(entry->d_name)) stale.emplace_back(entry->d_name);
  ::closedir(listing);
  for (const std::string& name : stale) sweep_if_stale(parent, name.c_str());
}

}  // namespace

// Every object in the tree is created relative to its parent's descriptor,
// so no link is followed at any depth (a path of 32,000 units is deeper
// than Linux resolves in one call).
struct StagedFolder::State {
  struct Folder {
    std::size_t parent;
    std::string name;
  };
  explicit State(Destination destination) : dir(std::move(destination)) {}
  Destination dir;
  std::string name;  // of the hidden folder in dir.parent
  Descriptor staging;
  Descriptor mark;   // locked while this run lives
  Descriptor root;   // the tree
  std::vector<Folder> folders;  // [0] is the root
  std::size_t cached = SIZE_MAX;
  Descriptor cached_fd;
  bool committed = false;

  // A descriptor of folder `index`, opened level by level from the root
  // without following a link, or -1 (errno set); valid until the next call.
  // Files of one folder come together, so the last one is kept.
  int open_folder(std::size_t index) {
    if (index == 0) return root.get();
    if (index == cached) return cached_fd.get();
    std::vector<std::size_t> chain;
    for (std::size_t i = index; i != 0; i = folders[i].parent) chain.push_back(i);
    Descriptor current;
    for (auto level = chain.rbegin(); level != chain.rend(); ++level) {
      int from = current.get() < 0 ? root.get() : current.get();
      current = Descriptor(::openat(from, folders[*level].name.c_str(), FOLDER_FLAGS));
      if (current.get() < 0) return -1;
    }
    cached_fd = std::move(current);
    cached = index;
    return cached_fd.get();
  }

  // The hidden folder, armed for the cleanup signals from its making on:
  // the user's alone (nobody else can add to it), then its mark, made under
  // another name and locked before it takes its own, so that no sweep ever
  // finds the mark unlocked while this run lives.
  void make_staging() {
    cleanup::HeldSignals held;
    std::random_device random;
    for (int attempt = 0; attempt < 100 && staging.get() < 0; ++attempt) {
      std::string candidate = staging::folder_name(static_cast<unsigned>(random()));
      if (::mkdirat(dir.parent.get(), candidate.c_str(), 0700) == 0) {
        name = candidate;  // ours now, to remove
        cleanup::arm_folder(dir.parent.get(), name);
        staging = Descriptor(::openat(dir.parent.get(), name.c_str(), FOLDER_FLAGS));
        if (staging.get() < 0) fail(dir.shown + ": cannot open the temporary folder " + name + " beside it", errno);
      } else if (errno != EEXIST) {
        fail(dir.shown + ": cannot create a temporary folder beside it", errno);
      }
    }
    if (staging.get() < 0) fail(dir.shown + ": cannot create a temporary folder beside it", EEXIST);
    const std::string unready = MARK + ".new";
    mark = Descriptor(::openat(staging.get(), unready.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (mark.get() < 0 || ::flock(mark.get(), LOCK_EX) != 0 ||
        ::renameat(staging.get(), unready.c_str(), staging.get(), MARK.c_str()) != 0)
      fail(dir.shown + ": cannot mark the temporary folder " + name + " beside it", errno);
    const std::string owner = "corvanta-pack extract, process " + std::to_string(::getpid()) + "\n";
    int error = 0;
    write_all(mark.get(), owner.data(), owner.size(), error);  // for a person who finds it; the lock decides
    if (::mkdirat(staging.get(), TREE.c_str(), 0700) != 0 ||
        (root = Descriptor(::openat(staging.get(), TREE.c_str(), FOLDER_FLAGS))).get() < 0)
      fail(dir.shown + ": cannot create a temporary folder beside it", errno);
  }

  // Everything the hidden folder holds, then the folder, before the lock goes.
  void remove_staging() {
    cached_fd = Descriptor();
    root = Descriptor();
    staging = Descriptor();
    if (!name.empty()) cleanup::remove_tree(dir.parent.get(), name.c_str());
    cleanup::disarm_folder();
    mark = Descriptor();
  }
};

void StagedFolder::check_new_or_empty(const std::string& dir) { check_destination(destination_of(dir)); }

StagedFolder::StagedFolder(const std::string& dir) : state_(new State{destination_of(dir)}) {
  try {
    sweep_stale_folders(state_->dir.parent.get());
    state_->make_staging();
  } catch (...) {
    state_->remove_staging();
    delete state_;
    throw;
  }
  state_->folders.push_back({0, {}});
}

StagedFolder::~StagedFolder() {
  if (!state_->committed) state_->remove_staging();
  delete state_;
}

std::size_t StagedFolder::make_folder(std::size_t parent, const std::string& name, const std::string& shown) {
  State& s = *state_;
  int parent_fd = s.open_folder(parent);
  if (parent_fd < 0 || ::mkdirat(parent_fd, name.c_str(), 0777) != 0)
    fail(s.dir.shown + ": cannot create the folder " + shown, errno);
  s.folders.push_back({parent, name});
  return s.folders.size() - 1;
}

Descriptor StagedFolder::create_file(std::size_t folder, const std::string& name, const std::string& shown) {
  State& s = *state_;
  int parent = s.open_folder(folder);
  if (parent < 0) fail(s.dir.shown + ": cannot open the folder it made for " + shown, errno);
  Descriptor file(::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (file.get() < 0) fail(s.dir.shown + ": cannot create " + shown, errno);
  return file;
}

void StagedFolder::write(const Descriptor& file, const std::uint8_t* data, std::size_t size,
                         const std::string& shown) {
  int error = 0;
  if (!write_all(file.get(), data, size, error)) fail(state_->dir.shown + "/" + shown + ": cannot write", error);
}

// The tree goes to disk as a whole at commit (syncfs).
void StagedFolder::finish_file(Descriptor file, const std::string& shown) {
  if (::close(file.release()) != 0) fail(state_->dir.shown + "/" + shown + ": cannot write", errno);
}

// The permissions a new folder gets, on disk, then renamed. rename()
// replaces nothing but an empty folder. The hidden folder, left with its
// mark alone, goes after.
void StagedFolder::commit() {
  State& s = *state_;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(s.root.get(), 0777 & ~mask) != 0) fail(s.dir.shown + ": cannot set its permissions", errno);
  if (::syncfs(s.root.get()) != 0) fail(s.dir.shown + ": cannot write the files to disk", errno);
  if (::renameat(s.staging.get(), TREE.c_str(), s.dir.parent.get(), s.dir.name.c_str()) != 0) {
    if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR)
      throw PackError(s.dir.shown + ": something was put there while extracting; nothing was written to it");
    fail(s.dir.shown + ": cannot rename the extracted folder " + s.name + "/" + TREE + " to it", errno);
  }
  s.committed = true;
  s.remove_staging();
}

}  // namespace corvanta::pack::platform
