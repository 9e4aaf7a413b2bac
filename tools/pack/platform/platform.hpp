// What the packer needs of the operating system, in one place: file status,
// descriptors, folder listing, replacing a file, the terminal, the cache
// folder and the environment. platform_posix.cpp serves Linux,
// platform_win32.cpp 64-bit Windows; everything else in the packer is
// portable and calls these.
//
// Paths are std::filesystem::path (UTF-16 on Windows); text is UTF-8, and
// utf8_of() and path_of() convert between the two. Failures come back as
// errno values (ENOENT, EACCES, EEXIST, ELOOP, ...) so that a refusal reads
// the same on both systems; error_text() words them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanta::pack {

// What the scan saw of a file, compared again after the file has been read
// so that a file changed in between is caught. On Windows the device is the
// volume's serial number and the inode the file index.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

namespace platform {

// The path as UTF-8 text (on Linux its bytes as they are).
std::string utf8_of(const std::filesystem::path& path);
// The path that UTF-8 text names.
std::filesystem::path path_of(std::string_view utf8);

std::string error_text(int error);

enum class Kind { regular, folder, link, pipe, socket, character_device, block_device, other };

// What a kind of file is called in a message ("named pipe").
inline const char* kind_noun(Kind kind) {
  switch (kind) {
    case Kind::character_device: return "character device";
    case Kind::block_device: return "block device";
    case Kind::pipe: return "named pipe";
    case Kind::socket: return "socket";
    default: return "special file";
  }
}

struct Status {
  Kind kind = Kind::other;
  FileIdentity identity;
};

// The status of `path` itself, a link not followed; nullopt with `error`.
std::optional<Status> status_of(const std::filesystem::path& path, int& error);
// Of what `path` names, a link followed.
std::optional<Status> followed_status_of(const std::filesystem::path& path, int& error);
// Whether this process may create files in `folder`; false with `error`.
bool may_write_in(const std::filesystem::path& folder, int& error);

// A descriptor for reading `path`: no link is followed and a pipe swapped in
// cannot block the open. -1 with `error` (ELOOP for a link).
int open_for_reading(const std::filesystem::path& path, int& error);
// A descriptor for reading what `path` names, a link followed; a pipe
// cannot block the open.
int open_for_reading_followed(const std::filesystem::path& path, int& error);
// A new file at `path`, which must not exist (EEXIST), no link followed.
int create_new(const std::filesystem::path& path, int& error);
// Bytes read into `data`, 0 at the end, -1 with `error`.
long long read_some(int fd, void* data, std::size_t size, int& error);
// As read_some, from `offset`, leaving the position alone where it can.
long long read_at(int fd, void* data, std::size_t size, std::uint64_t offset, int& error);
bool write_all(int fd, const void* data, std::size_t size, int& error);
bool rewind(int fd, int& error);
std::optional<Status> status_of(int fd, int& error);
// Gives the file `mode` (a no-op on Windows).
void set_mode(int fd, unsigned mode);
// Sets the file's modification time to now.
void touch(int fd);
void close(int fd);

// Owns a descriptor of the calls above and closes it when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  // Gives the descriptor up, unclosed.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool remove_file(const std::filesystem::path& path, int& error);
// Renames `from` over `to`, replacing a file there, in one step.
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to, int& error);
// Renames `from` to `to` only when nothing is there (else EEXIST), in one
// step: of two processes that race to make one file, the first one's stays.
bool move_to_new(const std::filesystem::path& from, const std::filesystem::path& to, int& error);

// Why another user could change what `path` (a folder or a file, a link
// followed) holds: it is not this user's, or its group or others may write
// to it. Nothing when only this user (and the administrator) can; on Windows
// see platform_win32.cpp for what is looked at.
std::optional<std::string> open_to_others(const std::filesystem::path& path);

// The entries of `folder` (never "." or ".."); nullopt with `error` worded.
std::optional<std::vector<std::filesystem::path>> list_folder(const std::filesystem::path& folder,
                                                              std::string& error);

bool stderr_is_terminal();
// The terminal's width in columns, 80 when it cannot be had.
std::size_t terminal_columns();

// The running packer's own file, when it can be had.
std::optional<std::filesystem::path> own_executable();
// Where the launcher stub is looked for, relative to the packer's folder,
// first match taken.
std::vector<std::filesystem::path> stub_places();

// Where the packer keeps compressed streams by default; empty when there is
// no such place.
std::filesystem::path user_cache_folder();

// The value of an environment variable, as UTF-8.
std::optional<std::string> environment(const char* name);

// A folder made under a hidden name beside DIR, filled, then put in DIR's
// place, so that DIR appears whole or not at all; everything it made is
// removed if it is destroyed uncommitted, or the process is ended by a
// cleanup signal (signal_cleanup.hpp). The hidden folder,
// `.corvanta-extract.XXXXXXXX`, holds a mark, `owner.lock`, locked for as
// long as its run lives, and the tree, `tree`; a folder whose mark nobody
// locks was left by a run killed outright, and the next StagedFolder beside
// it removes it. Folders are numbered: 0 is the root, make_folder() gives the
// next. Names are UTF-8. Throws PackError.
class StagedFolder {
 public:
  // Refuses a DIR that exists and is not an empty folder.
  static void check_new_or_empty(const std::string& dir);

  explicit StagedFolder(const std::string& dir);
  StagedFolder(const StagedFolder&) = delete;
  StagedFolder& operator=(const StagedFolder&) = delete;
  ~StagedFolder();

  // `shown` is the new object's path under DIR, for messages.
  std::size_t make_folder(std::size_t parent, const std::string& name, const std::string& shown);
  // A new file, open for write(); finish_file() closes it.
  Descriptor create_file(std::size_t folder, const std::string& name, const std::string& shown);
  // Throws "DIR/shown: cannot write: <why>".
  void write(const Descriptor& file, const std::uint8_t* data, std::size_t size, const std::string& shown);
  void finish_file(Descriptor file, const std::string& shown);
  void commit();

 private:
  struct State;
  State* state_;
};

}  // namespace platform
}  // namespace corvanta::pack
