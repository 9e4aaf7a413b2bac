// The packer's system calls on 64-bit Windows. Every path reaches the system
// in its \\?\ form (absolute, normalised once), so paths longer than 260
// characters work as users type them: drive letters, '\' or '/', relative.
// Descriptors are the C runtime's, wrapping the handles made here; all I/O
// goes through the handles.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "pack_error.hpp"
#include "platform.hpp"
#include "signal_cleanup.hpp"
#include "staging_names.hpp"
#include "win32.hpp"

namespace corvanta::pack::platform {

namespace fs = std::filesystem;

namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Windows' error codes as the errno values the portable code words.
int errno_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_NAME:
      return EINVAL;
    default:
      return EIO;
  }
}

int last_errno() { return errno_of(GetLastError()); }

// The form of `path` handed to the system, as the launcher makes it:
// absolute and normalised by GetFullPathNameW, then given the \\?\ prefix
// (\\?\UNC\ for a share); a \\?\ path is taken as it is, a device path
// stays one.
std::wstring system_form(const fs::path& path) {
  const std::wstring& given = path.native();
  std::u16string extended = extended_path(given.empty() ? u"." : std::u16string(given.begin(), given.end()));
  return std::wstring(extended.begin(), extended.end());
}

// Whether the system form names a DOS device (\\.\CON, \\.\NUL, \\.\COM1,
// \\.\C:): GetFullPathNameW gives one for a path whose last name is a
// device name ("CON", "aux.txt", "dir\\nul"). Such a path is never opened:
// a serial port or the console can block the open or the read, and Wine
// opens some of them and fails on others.
bool is_device_form(const std::wstring& form) {
  return form.size() > 4 && form.starts_with(L"\\\\.\\") && form.find(L'\\', 4) == std::wstring::npos;
}

// Nanoseconds since 1970, as on Linux (a FILETIME counts 100 ns from 1601).
std::int64_t nanoseconds_of(const FILETIME& time) {
  constexpr std::int64_t FROM_1601_TO_1970 = 116'444'736'000'000'000;
  const auto ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  return (ticks - FROM_1601_TO_1970) * 100;
}

std::optional<Status> status_of_handle(HANDLE handle, bool link_seen, int& error) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) {
    error = last_errno();
    return std::nullopt;
  }
  Status status;
  if (link_seen && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    status.kind = Kind::link;
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    status.kind = Kind::folder;
  else
    switch (GetFileType(handle)) {
      case FILE_TYPE_DISK: status.kind = Kind::regular; break;
      case FILE_TYPE_CHAR: status.kind = Kind::character_device; break;
      case FILE_TYPE_PIPE: status.kind = Kind::pipe; break;
      default: status.kind = Kind::other;
    }
  status.identity = {info.dwVolumeSerialNumber,
                     (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                     (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                     nanoseconds_of(info.ftLastWriteTime)};
  return status;
}

std::optional<Status> path_status(const fs::path& path, bool follow, int& error) {
  const std::wstring form = system_form(path);
  if (is_device_form(form)) return Status{Kind::character_device, {}};
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  UniqueHandle handle(CreateFileW(form.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!handle.valid()) {
    error = last_errno();
    return std::nullopt;
  }
  return status_of_handle(handle.get(), !follow, error);
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

int descriptor_of(HANDLE handle, int flags, int& error) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    error = EMFILE;
  }
  return fd;
}

std::string narrow(const wchar_t* text, std::size_t length) {
  if (length == 0) return {};
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace

std::string utf8_of(const fs::path& path) { return narrow(path.c_str(), path.native().size()); }

fs::path path_of(std::string_view utf8) {
  if (utf8.empty()) return {};
  int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), units);
  return fs::path(std::move(wide));
}

std::string error_text(int error) { return std::strerror(error); }

std::optional<Status> status_of(const fs::path& path, int& error) { return path_status(path, false, error); }
std::optional<Status> followed_status_of(const fs::path& path, int& error) { return path_status(path, true, error); }

// Windows grants writing by access lists that only an attempt tests; the
// temporary's creation reports a folder that refuses it.
bool may_write_in(const fs::path&, int&) { return true; }

int open_for_reading(const fs::path& path, int& error) {
  const std::wstring form = system_form(path);
  if (is_device_form(form)) {
    error = ENODEV;
    return -1;
  }
  HANDLE handle = CreateFileW(form.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = last_errno();
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    CloseHandle(handle);
    error = ELOOP;
    return -1;
  }
  return descriptor_of(handle, _O_RDONLY, error);
}

int open_for_reading_followed(const fs::path& path, int& error) {
  const std::wstring form = system_form(path);
  if (is_device_form(form)) {
    error = ENODEV;
    return -1;
  }
  HANDLE handle = CreateFileW(form.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = last_errno();
    return -1;
  }
  return descriptor_of(handle, _O_RDONLY, error);
}

int create_new(const fs::path& path, int& error) {
  HANDLE handle = CreateFileW(system_form(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, SHARE_ALL, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = last_errno();
    return -1;
  }
  return descriptor_of(handle, _O_RDWR, error);
}

long long read_some(int fd, void* data, std::size_t size, int& error) {
  DWORD got = 0;
  DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  if (!ReadFile(handle_of(fd), data, want, &got, nullptr)) {
    if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) return 0;
    error = last_errno();
    return -1;
  }
  return got;
}

long long read_at(int fd, void* data, std::size_t size, std::uint64_t offset, int& error) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  if (!ReadFile(handle_of(fd), data, want, &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    error = last_errno();
    return -1;
  }
  return got;
}

bool write_all(int fd, const void* data, std::size_t size, int& error) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    DWORD put = 0;
    DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (!WriteFile(handle_of(fd), bytes, want, &put, nullptr) || put == 0) {
      error = put == 0 && GetLastError() == ERROR_SUCCESS ? ENOSPC : last_errno();
      return false;
    }
    bytes += put;
    size -= put;
  }
  return true;
}

bool rewind(int fd, int& error) {
  LARGE_INTEGER zero{};
  if (SetFilePointerEx(handle_of(fd), zero, nullptr, FILE_BEGIN)) return true;
  error = last_errno();
  return false;
}

std::optional<Status> status_of(int fd, int& error) { return status_of_handle(handle_of(fd), false, error); }

void set_mode(int, unsigned) {}

void touch(int fd) {
  // The descriptor reads only: a second handle may write the time, where
  // the access list allows it.
  UniqueHandle writer(ReOpenFile(handle_of(fd), FILE_WRITE_ATTRIBUTES, SHARE_ALL, 0));
  if (!writer.valid()) return;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  SetFileTime(writer.get(), nullptr, nullptr, &now);
}

void close(int fd) { _close(fd); }

bool remove_file(const fs::path& path, int& error) {
  if (DeleteFileW(system_form(path).c_str())) return true;
  error = last_errno();
  return false;
}

bool replace_file(const fs::path& from, const fs::path& to, int& error) {
  if (MoveFileExW(system_form(from).c_str(), system_form(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  error = last_errno();
  return false;
}

bool move_to_new(const fs::path& from, const fs::path& to, int& error) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails on a name that is taken.
  if (MoveFileExW(system_form(from).c_str(), system_form(to).c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  error = last_errno();
  return false;
}

// Only that `path` can be looked at. Who may write to a folder on Windows is
// its ACL: the default cache folder lies in %LOCALAPPDATA%, whose inherited
// ACL gives only the user, SYSTEM and Administrators access, and a --cache
// folder elsewhere has what its parent gives. Its owner alone would say
// little (an elevated administrator's folders belong to Administrators), and
// reading the DACL for write grants to other SIDs is not done: Wine 8 makes
// a file's security descriptor up from its Unix mode and owner, so no test
// here could show such a check right. The entries' keyed digests
// (compression_cache.cpp) still keep out streams planted by anyone who
// cannot read the folder's key.
std::optional<std::string> open_to_others(const fs::path& path) {
  if (GetFileAttributesW(system_form(path).c_str()) == INVALID_FILE_ATTRIBUTES)
    return std::string("cannot be looked at: ") + std::strerror(last_errno());
  return std::nullopt;
}

std::optional<std::vector<fs::path>> list_folder(const fs::path& folder, std::string& message) {
  std::vector<fs::path> entries;
  WIN32_FIND_DATAW found;
  std::wstring pattern = system_form(folder);
  if (!pattern.ends_with(L'\\')) pattern += L'\\';
  pattern += L'*';
  HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    message = std::strerror(last_errno());
    return std::nullopt;
  }
  do {
    std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") entries.push_back(folder / fs::path(std::wstring(name)));
  } while (FindNextFileW(search, &found));
  DWORD end = GetLastError();
  FindClose(search);
  if (end != ERROR_NO_MORE_FILES) {
    message = std::strerror(errno_of(end));
    return std::nullopt;
  }
  return entries;
}

bool stderr_is_terminal() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::size_t terminal_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) && info.srWindow.Right > info.srWindow.Left)
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
  return 80;
}

std::optional<fs::path> own_executable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::nullopt;
    if (length < path.size()) {
      path.resize(length);
      return fs::path(std::move(path));
    }
    path.resize(path.size() * 2);
  }
}

// The unpacked folder (the stub beside the packer), or an installed prefix.
std::vector<fs::path> stub_places() {
  return {L"corvanta-stub.exe", L"..\\share\\corvanta\\corvanta-stub.exe"};
}

fs::path user_cache_folder() {
  std::optional<std::string> local = environment("LOCALAPPDATA");
  if (!local || local->empty()) return {};
  // A folder of the tool's own: inside a launcher's install folder (the
  // default one is %LOCALAPPDATA%\corvanta) a --silent-install start would
  // wipe it.
  return path_of(*local) / "corvanta-pack" / "cache";
}

std::optional<std::string> environment(const char* name) {
  std::wstring wide_name(name, name + std::strlen(name));  // ASCII names only
  DWORD units = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (units == 0) return std::nullopt;
  std::wstring value(units, L'\0');
  units = GetEnvironmentVariableW(wide_name.c_str(), value.data(), units);
  value.resize(units);
  return narrow(value.data(), value.size());
}

// ---- StagedFolder ----------------------------------------------------------

namespace {

[[noreturn]] void fail(const std::string& what, int error) {
  throw PackError(what + ": " + std::strerror(error));
}

const char* const RULE =
    "extract writes only a new folder or an empty one, so that nothing in it is "
    "overwritten or followed";

struct Destination {
  std::string shown;
  fs::path path;    // DIR, trailing separators dropped
  fs::path parent;  // the folder it goes in
};

Destination destination_of(const std::string& dir) {
  std::string text = dir;
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\') && !text.ends_with(":\\") &&
         !text.ends_with(":/"))
    text.pop_back();
  fs::path path = path_of(text);
  std::string name = utf8_of(path.filename());
  if (name.empty() || name == "." || name == "..")
    throw PackError(dir + ": name a new folder or an empty one, not \"" + text + "\"");
  fs::path parent = path.parent_path().empty() ? fs::path(L".") : path.parent_path();
  int error = 0;
  std::optional<Status> status = followed_status_of(parent, error);
  if (!status) fail(utf8_of(parent) + ": cannot open the folder DIR goes in", error);
  if (status->kind != Kind::folder) fail(utf8_of(parent) + ": cannot open the folder DIR goes in", ENOTDIR);
  return {dir, path, parent};
}

bool folder_is_empty(const fs::path& folder, const std::string& shown) {
  std::string message;
  std::optional<std::vector<fs::path>> entries = list_folder(folder, message);
  if (!entries) throw PackError(shown + ": cannot read the folder: " + message);
  return entries->empty();
}

void check_destination(const Destination& dir) {
  int error = 0;
  std::optional<Status> status = status_of(dir.path, error);
  if (!status) {
    if (error == ENOENT) return;
    fail(dir.shown, error);
  }
  if (status->kind == Kind::link) throw PackError(dir.shown + ": is a symbolic link; " + RULE);
  if (status->kind != Kind::folder) throw PackError(dir.shown + ": exists and is not a folder; " + RULE);
  if (!folder_is_empty(dir.path, dir.shown)) throw PackError(dir.shown + ": is not empty; " + RULE);
}

// The hidden folder's mark and tree, as names for the calls.
const fs::path MARK = path_of(staging::MARK);
const fs::path TREE = path_of(staging::TREE);

// Removes `folder` and all it holds, deepest first, without a stack frame
// per level (a 32,000-unit path is 16,000 levels). A link or junction is
// removed itself, never followed.
void remove_tree(const fs::path& folder) {
  std::vector<fs::path> folders{folder};
  for (std::size_t next = 0; next < folders.size(); ++next) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(system_form(folders[next] / L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) continue;
    do {
      std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      fs::path entry = folders[next] / name;
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        DeleteFileW(system_form(entry).c_str());
      else if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        RemoveDirectoryW(system_form(entry).c_str());
      else
        folders.push_back(entry);
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) RemoveDirectoryW(system_form(*it).c_str());
}

// The live run holds its mark open with no sharing, so the mark opens here
// only when its run has ended (a process killed outright too: Windows, and
// Wine's server, close its handles). A folder without a mark is not one of
// ours, or not marked yet, and is left alone.
void sweep_stale_folders(const fs::path& parent) {
  std::string message;
  std::optional<std::vector<fs::path>> entries = list_folder(parent, message);
  if (!entries) return;
  for (const fs::path& entry : *entries) {
    if (!staging::is_folder_name(utf8_of(entry.filename()))) continue;
    fs::path folder = parent / entry.filename();
    UniqueHandle mark(CreateFileW(system_form(folder / MARK).c_str(), GENERIC_READ | DELETE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (!mark.valid()) continue;
    remove_tree(folder / TREE);
    mark.reset();
    RemoveDirectoryW(system_form(folder).c_str());
  }
}

}  // namespace

// Each object is made by full path under the hidden folder.
struct StagedFolder::State {
  explicit State(Destination destination) : dir(std::move(destination)) {}
  Destination dir;
  fs::path staging;
  UniqueHandle mark;
  std::vector<fs::path> folders;  // [0] is the root, the tree
  bool committed = false;

  void check_not_stopped() const {
    if (cleanup::stop_requested()) throw PackError(dir.shown + ": stopped");
  }

  void make_staging() {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && staging.empty(); ++attempt) {
      fs::path candidate = dir.parent / path_of(staging::folder_name(static_cast<unsigned>(random())));
      if (CreateDirectoryW(system_form(candidate).c_str(), nullptr))
        staging = candidate;
      else if (GetLastError() != ERROR_ALREADY_EXISTS)
        fail(dir.shown + ": cannot create a temporary folder beside it", last_errno());
    }
    if (staging.empty()) fail(dir.shown + ": cannot create a temporary folder beside it", EEXIST);
    cleanup::arm_folder();
    // Locked from its making: opened with no sharing, and held open.
    mark = UniqueHandle(CreateFileW(system_form(staging / MARK).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!mark.valid()) fail(dir.shown + ": cannot mark the temporary folder " + utf8_of(staging.filename()), last_errno());
    const char owner[] = "corvanta-pack extract\r\n";  // for a person who finds it; the lock decides
    DWORD put = 0;
    WriteFile(mark.get(), owner, sizeof owner - 1, &put, nullptr);
    folders.push_back(staging / TREE);
    if (!CreateDirectoryW(system_form(folders[0]).c_str(), nullptr))
      fail(dir.shown + ": cannot create a temporary folder beside it", last_errno());
  }

  void remove_staging() {
    if (!staging.empty()) {
      remove_tree(staging / TREE);
      mark.reset();
      DeleteFileW(system_form(staging / MARK).c_str());
      RemoveDirectoryW(system_form(staging).c_str());
    }
    cleanup::disarm_folder();
  }
};

void StagedFolder::check_new_or_empty(const std::string& dir) { check_destination(destination_of(dir)); }

StagedFolder::StagedFolder(const std::string& dir) : state_(new State{destination_of(dir)}) {
  try {
    sweep_stale_folders(state_->dir.parent);
    state_->make_staging();
  } catch (...) {
    state_->remove_staging();
    delete state_;
    throw;
  }
}

StagedFolder::~StagedFolder() {
  if (!state_->committed) state_->remove_staging();
  delete state_;
}

std::size_t StagedFolder::make_folder(std::size_t parent, const std::string& name, const std::string& shown) {
  State& s = *state_;
  s.check_not_stopped();
  fs::path folder = s.folders[parent] / path_of(name);
  if (!CreateDirectoryW(system_form(folder).c_str(), nullptr))
    fail(s.dir.shown + ": cannot create the folder " + shown, last_errno());
  s.folders.push_back(folder);
  return s.folders.size() - 1;
}

Descriptor StagedFolder::create_file(std::size_t folder, const std::string& name, const std::string& shown) {
  State& s = *state_;
  s.check_not_stopped();
  fs::path file = s.folders[folder] / path_of(name);
  HANDLE handle = CreateFileW(system_form(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) fail(s.dir.shown + ": cannot create " + shown, last_errno());
  int error = 0;
  int fd = descriptor_of(handle, _O_WRONLY, error);
  if (fd < 0) fail(s.dir.shown + ": cannot create " + shown, error);
  return Descriptor(fd);
}

void StagedFolder::write(const Descriptor& file, const std::uint8_t* data, std::size_t size,
                         const std::string& shown) {
  state_->check_not_stopped();
  int error = 0;
  if (!write_all(file.get(), data, size, error)) fail(state_->dir.shown + "/" + shown + ": cannot write", error);
}

void StagedFolder::finish_file(Descriptor file, const std::string& shown) {
  if (!FlushFileBuffers(handle_of(file.get())))
    fail(state_->dir.shown + "/" + shown + ": cannot write the file to disk", last_errno());
}

// Windows renames a folder only to a name that is free: an empty folder at
// DIR is removed first, so between the two steps DIR is briefly missing.
void StagedFolder::commit() {
  State& s = *state_;
  s.check_not_stopped();
  const std::wstring target = system_form(s.dir.path);
  int error = 0;
  if (std::optional<Status> status = status_of(s.dir.path, error)) {
    if (status->kind != Kind::folder || !folder_is_empty(s.dir.path, s.dir.shown) ||
        !RemoveDirectoryW(target.c_str()))
      throw PackError(s.dir.shown + ": something was put there while extracting; nothing was written to it");
  }
  if (!MoveFileExW(system_form(s.folders[0]).c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
    DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
      throw PackError(s.dir.shown + ": something was put there while extracting; nothing was written to it");
    fail(s.dir.shown + ": cannot rename the extracted folder " + utf8_of(s.staging.filename()) + "\\" +
             std::string(staging::TREE) + " to it",
         errno_of(code));
  }
  s.committed = true;
  s.remove_staging();
}

}  // namespace corvanta::pack::platform
