// Tree removal by handles: the root is opened once by path, every object below
// it relative to its parent's handle, so no path string is ever resolved
// again and a folder swapped for a link half-way cannot redirect the removal.
#include "remove_tree.hpp"

#include <memory>
#include <vector>

#include "handle_path.hpp"
#include "win32.hpp"

#include <winternl.h>

namespace corvanta {
namespace {

constexpr ULONG SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Missing from mingw-w64 v10's FILE_INFO_BY_HANDLE_CLASS, whose later values
// are shifted.
constexpr auto FILE_DISPOSITION_INFO_EX_CLASS = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_VALUE = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS STATUS_ACCESS_DENIED_VALUE = static_cast<NTSTATUS>(0xC0000022);
constexpr std::size_t LISTING_BYTES = 64 * 1024;
// The attributes FileBasicInfo can set.
constexpr DWORD SETTABLE_ATTRIBUTES = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// An opened object of the tree and what is known of it.
struct Object {
  UniqueHandle handle;
  DWORD attributes = 0;  // from the handle
  bool listed_as_link = false;  // by the listing or the path query
  bool elsewhere = false;  // the handle reached an object outside its folder
};

// A folder being emptied: its handle, the path the system gives for it, and
// the subfolders listed but not yet entered. An explicit stack of these
// replaces recursion.
struct Folder {
  Object object;
  std::u16string path;
  std::vector<std::u16string> subfolders;
};

DWORD attributes_of(HANDLE handle, DWORD& attributes) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info))
    return GetLastError();
  attributes = info.FileAttributes;
  return 0;
}

// Opens the child `name` of `parent` as itself, never through a link, and
// sets `path` to the path the system gives for it (a folder's children are
// checked against it).
DWORD open_child(const Folder& parent, std::u16string_view name, bool folder, Object& child,
                 std::u16string& path) {
  UNICODE_STRING object_name;
  object_name.Buffer = const_cast<PWSTR>(reinterpret_cast<const wchar_t*>(name.data()));
  object_name.Length = object_name.MaximumLength = static_cast<USHORT>(name.size() * 2);
  // Write access to the attributes lets a read-only file be cleared for the
  // classic delete; list access only for folders, as on a file it is read
  // access and would clash with another process's sharing.
  ACCESS_MASK access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
  if (folder) access |= FILE_LIST_DIRECTORY;
  NTSTATUS status = 0;
  HANDLE handle = nullptr;
  // Older systems refuse OBJ_DONT_REPARSE as an unknown flag. Wine 8 opens
  // the Unix file for writing when attribute writing is asked, so for a user
  // other than root it refuses that on a read-only file; it opens it for
  // DELETE alone, and clears the attribute through that handle all the same.
  ULONG flags = OBJ_DONT_REPARSE;
  for (;;) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &object_name, flags, parent.object.handle.get(), nullptr);
    IO_STATUS_BLOCK io;
    status = NtOpenFile(&handle, access, &attributes, &io, SHARE_ALL,
                        FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT |
                            FILE_OPEN_FOR_BACKUP_INTENT);
    if (status == STATUS_INVALID_PARAMETER_VALUE && flags != 0) {
      flags = 0;
    } else if (status == STATUS_ACCESS_DENIED_VALUE && (access & FILE_WRITE_ATTRIBUTES)) {
      access &= ~FILE_WRITE_ATTRIBUTES;
    } else {
      break;
    }
  }
  if (status < 0) return RtlNtStatusToDosError(status);
  child.handle.reset(handle);
  if (DWORD error = attributes_of(handle, child.attributes)) return error;
  // A link opened as itself is deleted as itself; anything else must be the
  // object of that name inside the folder. Wine 8 shows a Unix symlink as a
  // plain file or folder, and a handle on it is its target's, wherever that
  // is: deleting through it would delete the target.
  if (child.attributes & FILE_ATTRIBUTE_REPARSE_POINT) return 0;
  if (DWORD error = object_path(handle, path)) return error;
  child.elsewhere = !is_child_path(path, parent.path, name);
  return 0;
}

// Sets the attributes FileBasicInfo can set; zero times leave them as they are.
bool set_attributes(HANDLE handle, DWORD attributes) {
  FILE_BASIC_INFO basic{};
  attributes &= SETTABLE_ATTRIBUTES;
  basic.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
}

bool mark_for_delete(HANDLE handle, bool delete_it) {
  FILE_DISPOSITION_INFO classic{static_cast<BOOLEAN>(delete_it)};
  return SetFileInformationByHandle(handle, FileDispositionInfo, &classic, sizeof classic);
}

// Whether the file has hard links besides the one opened.
bool has_other_links(HANDLE handle) {
  FILE_STANDARD_INFO info{};
  // Not known: taken as linked, which only costs putting the attribute back.
  if (!GetFileInformationByHandleEx(handle, FileStandardInfo, &info, sizeof info)) return true;
  return info.NumberOfLinks > 1;
}

// Marks the object for deletion; it goes when its handle closes (at once with
// POSIX semantics, which also take read-only files).
DWORD delete_object(const Object& object) {
  HANDLE handle = object.handle.get();
  FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                                 FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
  if (SetFileInformationByHandle(handle, FILE_DISPOSITION_INFO_EX_CLASS, &posix, sizeof posix))
    return 0;
  DWORD error = GetLastError();
  // Not offered by the file system or the system (Wine: always 87).
  if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED &&
      error != ERROR_INVALID_FUNCTION)
    return error;
  // The classic delete refuses a read-only object until the attribute is
  // cleared. The attribute belongs to the file, not to the link: it is put
  // back when the delete fails, and also after it succeeds when another hard
  // link of the file stays, so that one keeps it. This handle is still open
  // and the link goes only when it closes.
  bool read_only = object.attributes & FILE_ATTRIBUTE_READONLY;
  // Counted before the mark, which a file system may already subtract.
  bool linked_elsewhere = read_only && has_other_links(handle);
  if (read_only && !set_attributes(handle, object.attributes & ~FILE_ATTRIBUTE_READONLY))
    return GetLastError();
  if (!mark_for_delete(handle, true)) {
    error = GetLastError();
    if (read_only) set_attributes(handle, object.attributes);
    return error;
  }
  if (linked_elsewhere && !set_attributes(handle, object.attributes)) {
    // Refused on a file marked for deletion: the link stays rather than
    // leave the others writable.
    error = GetLastError();
    mark_for_delete(handle, false);
    set_attributes(handle, object.attributes);
    return error;
  }
  return 0;
}

enum class Kind { link, folder, other };

// Whether an opened object is entered. A link is deleted as itself. Wine 8
// shows a Unix symlink to a folder as a reparse point in listings and path
// queries only, and any Unix symlink on a handle as its target: deleting
// through that handle would delete the target, which may be outside the
// tree, and no Win32 call removes such a link as itself. So it is left in
// place and the removal stops there (ERROR_NOT_SUPPORTED).
DWORD classify(const Object& object, Kind& kind) {
  if (object.attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    kind = Kind::link;
    return 0;
  }
  if (object.listed_as_link || object.elsewhere) return ERROR_NOT_SUPPORTED;
  kind = object.attributes & FILE_ATTRIBUTE_DIRECTORY ? Kind::folder : Kind::other;
  return 0;
}

// Lists `folder` by its handle: every child that is not a folder to enter is
// deleted at once, the others are noted for later.
DWORD delete_listed_files(Folder& folder, std::uint64_t* buffer, std::u16string& path) {
  HANDLE handle = folder.object.handle.get();
  FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(handle, request, buffer, LISTING_BYTES)) {
    request = FileIdBothDirectoryInfo;
    auto* bytes = reinterpret_cast<std::uint8_t*>(buffer);
    for (;;) {
      auto* entry = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(bytes);
      std::u16string_view name(reinterpret_cast<const char16_t*>(entry->FileName),
                               entry->FileNameLength / sizeof(char16_t));
      if (name != u"." && name != u"..") {
        bool link = entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
        bool subfolder = !link && (entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        if (subfolder) {
          folder.subfolders.emplace_back(name);
        } else {
          Object child;
          child.listed_as_link = link;
          Kind kind;
          if (DWORD error = open_child(folder, name, false, child, path)) return error;
          if (DWORD error = classify(child, kind)) return error;
          // A folder that replaced a file since the listing is entered later.
          if (kind == Kind::folder) {
            folder.subfolders.emplace_back(name);
          } else if (DWORD error = delete_object(child)) {
            return error;
          }
        }
      }
      if (entry->NextEntryOffset == 0) break;
      bytes += entry->NextEntryOffset;
    }
  }
  DWORD error = GetLastError();
  return error == ERROR_NO_MORE_FILES ? 0 : error;
}

}  // namespace

std::uint32_t remove_tree(const std::u16string& root) {
  std::u16string path = extended_path(root);
  Folder top;
  top.object.handle.reset(CreateFileW(wide(path),
                                      DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                      SHARE_ALL, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr));
  Object& object = top.object;
  if (!object.handle.valid()) return GetLastError();
  if (DWORD error = attributes_of(object.handle.get(), object.attributes)) return error;
  if (!(object.attributes & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_DIRECTORY;
  // Wine shows a symlink to a folder only to a path query. Asked after the
  // open, so a link put in place meanwhile is refused rather than followed.
  DWORD by_path = GetFileAttributesW(wide(path));
  object.listed_as_link =
      by_path != INVALID_FILE_ATTRIBUTES && (by_path & FILE_ATTRIBUTE_REPARSE_POINT);
  Kind kind;
  if (DWORD error = classify(object, kind)) return error;
  if (kind == Kind::link) return delete_object(object);
  if (DWORD error = object_path(object.handle.get(), top.path)) return error;

  // One listing buffer serves every level: a folder is listed whole before
  // any of its subfolders is entered.
  std::unique_ptr<std::uint64_t[]> buffer(new std::uint64_t[LISTING_BYTES / 8]);
  std::u16string child_path;
  std::vector<Folder> stack;
  stack.push_back(std::move(top));
  if (DWORD error = delete_listed_files(stack.back(), buffer.get(), child_path)) return error;
  while (!stack.empty()) {
    Folder& folder = stack.back();
    if (folder.subfolders.empty()) {
      if (DWORD error = delete_object(folder.object)) return error;
      stack.pop_back();  // closing the handle completes the delete
      continue;
    }
    std::u16string name = std::move(folder.subfolders.back());
    folder.subfolders.pop_back();
    Folder child;
    if (DWORD error = open_child(folder, name, true, child.object, child.path)) return error;
    if (DWORD error = classify(child.object, kind)) return error;
    if (kind != Kind::folder) {
      if (DWORD error = delete_object(child.object)) return error;
      continue;
    }
    stack.push_back(std::move(child));
    if (DWORD error = delete_listed_files(stack.back(), buffer.get(), child_path)) return error;
  }
  return 0;
}

}  // namespace corvanta
