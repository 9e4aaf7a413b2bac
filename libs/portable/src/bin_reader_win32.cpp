// The per-entry work on Windows: the parent folder, the digest test of the
// file on disk, and the decode and write of a missing or differing file,
// never through a link at the entry's path.
#include <utility>
#include <optional>
#include <span>
#include <vector>

#include "bin_reader.hpp"
#include "console.hpp"
#include "fatal.hpp"
#include "handle_path.hpp"
#include "md5.hpp"
#include "text.hpp"
#include "virtual_memory.hpp"
#include "win32.hpp"
#include "windows_path.hpp"

namespace corvanta {
namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// An existing file is read and hashed this much at a time, each piece into
// the same bytes at the start of the content buffer: the piece is hashed
// while it is still in the CPU's cache, and a current file, however large,
// never grows the buffer. Read whole into memory and hashed after, a file
// would pass twice through main memory and each of its pages be backed
// first: the current run over the benchmark's 250 MB file took 1.5 times as
// long under Wine.
constexpr std::size_t HASH_PIECE = std::size_t{256} << 10;
// Content is written 64 KiB at a time. The kernel takes it at an even pace,
// where one write of a whole large file now and then stalls for several
// times as long; and Linux sizes the page cache's blocks by the write, so
// larger writes ask it for larger blocks of fresh memory, which cost more to
// find and back: under Wine the first run of a 250 MB file took 0.65 times
// as long as at 1 MiB a write (4 MiB: 1.6 times). Wine makes each write one
// system call, some 3,800 for that file.
constexpr std::size_t WRITE_PIECE = std::size_t{64} << 10;

// True when `path` names an existing object, following links: a link whose
// target is gone counts as absent. GetFileAttributesW describes a link itself,
// so only a reparse point pays for the open that resolves it.
bool exists_following_links(const std::u16string& path) {
  DWORD attributes = GetFileAttributesW(wide(path));
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  UniqueHandle target(CreateFileW(wide(path), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return target.valid();
}

// Creates `folder` (in the \\?\ form) and every missing level above it. Results
// are discarded: a failure shows later as a failed write.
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

// Writes one byte of each page of `bytes`. Wine's NtReadFile touches every
// page of the buffer before reading into it, so a page that was never written
// faults twice (the zero page, then copy-on-write); written first, it faults
// once, and a page of an earlier entry not at all.
void touch_pages(std::span<std::uint8_t> bytes) {
  volatile std::uint8_t* page = bytes.data();
  for (std::size_t offset = 0; offset < bytes.size(); offset += PAGE_SIZE) page[offset] = 0;
}

// The digest of the file at `path` (in the \\?\ form), read to its end in
// pieces through `content`, which stays empty. Nothing when the metadata
// query finds no object there, a link whose target is gone included. An
// existing object that cannot be opened or read (a folder in the file's
// place, a denied file) is fatal.
std::optional<Md5Text> existing_digest(const std::u16string& path, OutputBuffer& content) {
  // The query costs a third of a failing open under Wine, and a first run
  // asks it of every file.
  if (!exists_following_links(path)) return std::nullopt;
  UniqueHandle file(CreateFileW(wide(path), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, 0,
                                nullptr));
  if (!file.valid()) {
    DWORD error = GetLastError();
    // Removed since the query: absent after all.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    fatal_unexpected(system_error(error));
  }
  content.clear();
  std::span<std::uint8_t> piece = content.free_space(HASH_PIECE).first(HASH_PIECE);
  touch_pages(piece);
  Md5 md5;
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file.get(), piece.data(), static_cast<DWORD>(piece.size()), &read, nullptr))
      fatal_unexpected(system_error(GetLastError()));
    if (read == 0) return to_hex(md5.finish());
    md5.update(piece.first(read));
  }
}

// The install folder's object path (see object_path), asked of the system
// by the first file that is rewritten and kept for the rest of the run: each
// ask opens the folder and has Wine turn its Unix path back into a Windows
// one, looking up every folder above. Keeping it only makes the check below
// stricter, never looser: a file passes only if it is reached at this path,
// so nothing outside the folder found then is written. A folder replaced by
// a link meanwhile leads elsewhere and is refused; one replaced by another
// folder is at the same path, which the check asked anew would accept too.
const std::u16string* folder_object_path(InstallFolder& folder, const std::u16string& extended) {
  if (folder.object_path.empty()) {
    UniqueHandle opened(CreateFileW(wide(extended), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!opened.valid() || object_path(opened.get(), folder.object_path) != 0) {
      folder.object_path.clear();
      return nullptr;
    }
  }
  return &folder.object_path;
}

// Whether `file`, opened by `path` (in the \\?\ form), is the file at that
// path inside the install folder itself: not a link, not reached through
// one, and with no other name whose bytes a write would change. The install
// folder's own path comes from its handle, so a profile behind a link (a
// redirected %LOCALAPPDATA%) still matches; the rest of the path ignores
// case, as the file on disk may differ in case from the entry. Wine 8 shows
// a Unix symlink as a plain file whose handle is its target's, so there only
// the path tells; on Windows a link at the last component is opened as
// itself (FILE_FLAG_OPEN_REPARSE_POINT) and refused as a reparse point, as
// is any other reparse point, and one at a folder above shows in the path.
bool is_file_at(HANDLE file, std::u16string_view path, InstallFolder& install_folder) {
  // Not GetFileInformationByHandle: under Wine it also asks the mount
  // manager, another process, for the volume's serial number.
  FILE_ATTRIBUTE_TAG_INFO tag{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) ||
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) ||
      standard.NumberOfLinks != 1)
    return false;
  std::u16string folder = extended_path(install_folder.path);
  if (path.size() <= folder.size() + 1 || !path.starts_with(folder) || path[folder.size()] != u'\\')
    return false;
  const std::u16string* folder_path = folder_object_path(install_folder, folder);
  std::u16string file_path;
  return folder_path && object_path(file, file_path) == 0 &&
         is_child_path(file_path, *folder_path, path.substr(folder.size() + 1));
}

// Opens the file at `path` (in the \\?\ form, below the install folder) for
// writing `length` bytes from its start. A file the metadata query found
// missing is created new: for CREATE_ALWAYS Wine creates the file and then
// truncates it, and on ext4 a file truncated to nothing is flushed to disk
// when it is closed (about 55 ms for 250 MB). An existing file (or a name
// taken since the query) is opened as it is and checked before it is cut:
// an open that truncates would already have written through a link. It is
// cut to the new length, not to nothing, which spares that flush too.
// Anything but the file itself gets no handle, so nothing outside the
// install folder is ever written.
UniqueHandle open_for_writing(const std::u16string& path, InstallFolder& install_folder,
                              bool found_missing, std::size_t length) {
  if (found_missing) {
    UniqueHandle file(CreateFileW(wide(path), GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_NEW, 0,
                                  nullptr));
    if (file.valid() || GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  // A dangling link fails here under Wine; Windows opens the link itself,
  // which the check refuses.
  UniqueHandle file(CreateFileW(wide(path), GENERIC_WRITE | FILE_READ_ATTRIBUTES, SHARE_ALL,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid() || !is_file_at(file.get(), path, install_folder)) return {};
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFileInformationByHandle(file.get(), FileEndOfFileInfo, &end, sizeof end)) return {};
  return file;
}

// Writes all of `bytes` into the file at `path`, created or rewritten (see
// open_for_writing). Every failure is passed over: a file cut short, or left
// as it was, is found by its digest on the next run.
void write_whole(const std::u16string& path, InstallFolder& install_folder, bool found_missing,
                 ByteView bytes) {
  UniqueHandle file = open_for_writing(path, install_folder, found_missing, bytes.size());
  if (!file.valid()) return;
  while (!bytes.empty()) {
    DWORD written = 0;
    DWORD piece = static_cast<DWORD>(bytes.size() < WRITE_PIECE ? bytes.size() : WRITE_PIECE);
    if (!WriteFile(file.get(), bytes.data(), piece, &written, nullptr) || written == 0) return;
    bytes = bytes.subspan(written);
  }
}

}  // namespace

void extract_entry(InstallFolder& install_folder, const FileEntry& entry, EntryMemory& memory) {
  const std::u16string& install_dir = install_folder.path;
  // The path passed validate_index before the run touched the disk: it stays
  // inside the install folder and names a file Windows can store. Widened
  // once, for the system calls; the "writing " line shows it as stored.
  std::u16string extended_target =
      extended_path(join_path(install_dir, utf8_to_utf16(entry.path)));
  // The normalised target has no "." left, so its parent is one cut away.
  std::u16string parent = parent_folder(extended_target);
  if (!exists_following_links(parent)) create_folders(std::move(parent));

  OutputBuffer& content = memory.content;
  std::optional<Md5Text> disk_md5 = existing_digest(extended_target, content);
  if (disk_md5) {
    std::string stored = decode_utf8_lossy(entry.md5);
    if (stored == as_string_view(*disk_md5)) {
      print_line("skip " + entry.path);
      return;
    }
    print_line("writing " + join_path_text(install_dir, entry.path));
    print_line(stored + " -> " + std::string(as_string_view(*disk_md5)));
  }

  // Decoded whole before the file is opened: a stream that fails never
  // truncates the file on disk.
  if (!decompress_entry_into(entry, memory)) fatal_unexpected(invalid_data_error());
  write_whole(extended_target, install_folder, !disk_md5, content.bytes());
  content.clear();
}

}  // namespace corvanta
