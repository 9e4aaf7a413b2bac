// The per-entry work on Windows: the digest test of the file on disk, and the
// decode and write of a missing or differing file, with its folders, never
// through a link at the entry's path or at a folder above it.
#include <optional>
#include <span>

#include "bin_reader.hpp"
#include "console.hpp"
#include "fatal.hpp"
#include "handle_path.hpp"
#include "install_tree.hpp"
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

constexpr ACCESS_MASK WRITE_ACCESS = GENERIC_WRITE | FILE_READ_ATTRIBUTES;

// Writes all of `bytes` into `file` from where it stands, WRITE_PIECE at a
// time; false at the first write that fails or takes nothing.
bool write_all(HANDLE file, ByteView bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    DWORD piece = static_cast<DWORD>(bytes.size() < WRITE_PIECE ? bytes.size() : WRITE_PIECE);
    if (!WriteFile(file, bytes.data(), piece, &written, nullptr) || written == 0) return false;
    bytes = bytes.subspan(written);
  }
  return true;
}

// Whether `file`, opened as the child `name` of `folder` and with the
// attributes `tag`, is the file of that name itself: not a link, and with no
// other name whose bytes a write would change. The name ignores case, as the
// file on disk may differ in case from the entry. Wine 8 shows a Unix symlink
// as a plain file whose handle is its target's, so there only the path
// tells; on Windows a link is opened as itself (FILE_OPEN_REPARSE_POINT) and
// refused as a reparse point.
bool is_file_itself(HANDLE file, const FILE_ATTRIBUTE_TAG_INFO& tag, const OpenFolder& folder,
                    std::u16string_view name) {
  // Not GetFileInformationByHandle: under Wine it also asks the mount
  // manager, another process, for the volume's serial number.
  FILE_STANDARD_INFO standard{};
  std::u16string path;
  return !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) &&
         standard.NumberOfLinks == 1 && object_path(file, path) == 0 &&
         is_child_path(path, folder.object_path, name);
}

// Puts a new file holding `bytes` in the place of the name `name` of `folder`:
// written under a name of its own beside it, then renamed over that name.
// The rename replaces the name itself, so a link there goes as a link, with
// what it points at untouched, and a file's other names keep the old bytes.
// Wine 8 has no call that removes a Unix symlink as itself (every delete and
// rename through a handle acts on the target), but a rename over one
// replaces it. The new file is removed again when anything fails; a start
// ended in between leaves it beside the name, for a silent install to clear.
void replace_name(const OpenFolder& folder, std::u16string_view name, ByteView bytes) {
  HANDLE parent = folder.handle.get();
  UniqueHandle file;
  // A name of the launcher's own, made new: one that is taken (by a start
  // ended early, by another start at that moment, by a link) is never
  // opened, and the next is tried.
  std::u16string temporary = u".corvanta-new-a";
  for (;; ++temporary.back()) {
    if (temporary.back() > u'p') return;
    DWORD error = open_child(parent, temporary, GENERIC_WRITE | DELETE, FILE_CREATE,
                             FILE_NON_DIRECTORY_FILE, file);
    if (error == 0) break;
    if (error != ERROR_ALREADY_EXISTS) return;
  }
  if (write_all(file.get(), bytes) && rename_into(file.get(), parent, name) == 0) return;
  FILE_DISPOSITION_INFO remove{TRUE};
  SetFileInformationByHandle(file.get(), FileDispositionInfo, &remove, sizeof remove);
}

// Writes all of `bytes` as the file at `path` (in the \\?\ form, below the
// install folder), in its folder as reach_folder opens it, so nothing is
// created or written outside the install folder. A file the metadata query
// found missing is created new: for CREATE_ALWAYS Wine creates the file and
// then truncates it, and on ext4 a file truncated to nothing is flushed to
// disk when it is closed (about 55 ms for 250 MB). An existing file (or a
// name taken since the query) is opened as it is and checked before it is
// cut: an open that truncates would already have written through a link. It
// is cut to the new length, not to nothing, which spares that flush too. A
// name that is a link, or a file with other names, is replaced
// (replace_name). A file that cannot be opened for writing (read-only, held
// by a program without write sharing, denied) is left as it is. Every
// failure is passed over: a file cut short, or left as it was, is found by
// its digest on the next run.
void write_whole(InstallDir& dir, const std::u16string& path, bool found_missing,
                 ByteView bytes) {
  OpenFolders& folders = open_folders(dir);
  const std::u16string& root = folders.root;
  if (path.size() <= root.size() + 1 || !path.starts_with(root) || path[root.size()] != u'\\')
    return;
  std::u16string_view relative = std::u16string_view(path).substr(root.size() + 1);
  std::size_t cut = relative.find_last_of(u'\\');
  std::u16string_view name = cut == std::u16string_view::npos ? relative : relative.substr(cut + 1);
  const OpenFolder* folder =
      reach_folder(folders, cut == std::u16string_view::npos ? u"" : relative.substr(0, cut));
  if (!folder) return;

  UniqueHandle file;
  HANDLE parent = folder->handle.get();
  DWORD error = ERROR_ALREADY_EXISTS;
  if (found_missing)
    error = open_child(parent, name, GENERIC_WRITE, FILE_CREATE, FILE_NON_DIRECTORY_FILE, file);
  if (error == 0) {
    write_all(file.get(), bytes);
    return;
  }
  if (error != ERROR_ALREADY_EXISTS) return;
  error = open_child(parent, name, WRITE_ACCESS, FILE_OPEN, FILE_NON_DIRECTORY_FILE, file);
  if (error == 0) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) return;
    if (is_file_itself(file.get(), tag, *folder, name)) {
      FILE_END_OF_FILE_INFO end{};
      end.EndOfFile.QuadPart = static_cast<LONGLONG>(bytes.size());
      if (SetFileInformationByHandle(file.get(), FileEndOfFileInfo, &end, sizeof end))
        write_all(file.get(), bytes);
      return;
    }
    // A read-only file stays, as one that cannot be opened for writing does
    // (Wine lets root open it, and the rename would not ask).
    if (tag.FileAttributes & FILE_ATTRIBUTE_READONLY) return;
  }
  // A link or a file with other names; or, as Wine shows a link whose target
  // is gone, no file at a name that is taken.
  if (error == 0 || error == ERROR_FILE_NOT_FOUND) {
    file.reset();
    replace_name(*folder, name, bytes);
  }
}

}  // namespace

void extract_entry(InstallDir& dir, const FileEntry& entry, EntryMemory& memory) {
  const std::u16string& install_dir = dir.path;
  // The path passed validate_index before the run touched the disk: it stays
  // inside the install folder and names a file Windows can store. Widened
  // once, for the system calls; the "writing " line shows it as stored.
  std::u16string extended_target =
      extended_path(join_path(install_dir, utf8_to_utf16(entry.path)));
  // Folders are created where a file is written, as reach_folder reaches
  // them: an existing file's folders exist (or it is reached through a link,
  // and nothing is created there).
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
  write_whole(dir, extended_target, !disk_md5, content.bytes());
  content.clear();
}

}  // namespace corvanta
