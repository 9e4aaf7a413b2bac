#include "handle_path.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <winternl.h>

namespace corvanta {
namespace {

constexpr NTSTATUS STATUS_BUFFER_OVERFLOW_VALUE = static_cast<NTSTATUS>(0x80000005);
constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH_VALUE = static_cast<NTSTATUS>(0xC0000004);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_VALUE = static_cast<NTSTATUS>(0xC000000D);
constexpr ULONG SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

UNICODE_STRING counted(std::u16string_view name) {
  UNICODE_STRING text;
  text.Buffer = const_cast<PWSTR>(reinterpret_cast<const wchar_t*>(name.data()));
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(char16_t));
  return text;
}

}  // namespace

// Unlike a path string, the object's name cannot pass through a link: it is
// the name of what was reached. Asked of NtQueryObject, as Wine 8's
// GetFinalPathNameByHandleW fails on paths longer than MAX_PATH
// (ERROR_MORE_DATA).
DWORD object_path(HANDLE handle, std::u16string& path) {
  std::vector<std::uint64_t> buffer(128);  // aligned for OBJECT_NAME_INFORMATION
  for (;;) {
    ULONG bytes = static_cast<ULONG>(buffer.size() * sizeof buffer[0]);
    ULONG needed = 0;
    NTSTATUS status = NtQueryObject(handle, ObjectNameInformation, buffer.data(), bytes, &needed);
    if (status == STATUS_BUFFER_OVERFLOW_VALUE || status == STATUS_INFO_LENGTH_MISMATCH_VALUE) {
      std::size_t words = (needed > bytes ? needed : 2 * bytes) / sizeof buffer[0] + 1;
      if (words > 0x10000) return ERROR_FILENAME_EXCED_RANGE;
      buffer.resize(words);
      continue;
    }
    if (status < 0) return RtlNtStatusToDosError(status);
    const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
    path.assign(reinterpret_cast<const char16_t*>(name->Buffer), name->Length / sizeof(char16_t));
    return 0;
  }
}

// The folder's part is compared exactly: the system names an object reached
// through a folder after the folder's own name (Windows keeps the names as
// opened, Wine gives the Unix path, where a case twin is another folder). The
// name is compared without regard to case, as a file system that ignores case
// may give it otherwise than it was asked for; a name that differs only in
// case still names an object of the same folder, so nothing outside is let in.
bool is_child_path(std::u16string_view child, std::u16string_view folder, std::u16string_view name) {
  std::size_t start = folder.size() + (folder.ends_with(u'\\') ? 0 : 1);
  if (child.size() != start + name.size() || !child.starts_with(folder) ||
      child[start - 1] != u'\\')
    return false;
  return CompareStringOrdinal(reinterpret_cast<const wchar_t*>(child.data() + start),
                              static_cast<int>(name.size()),
                              reinterpret_cast<const wchar_t*>(name.data()),
                              static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

// OBJ_DONT_REPARSE also refuses a reparse point on the way, where there is
// none to pass: the name is one component. Older systems refuse it as an
// unknown flag, and the open is asked again without it.
DWORD open_child(HANDLE folder, std::u16string_view name, ACCESS_MASK access, ULONG disposition,
                 ULONG options, UniqueHandle& handle) {
  UNICODE_STRING object_name = counted(name);
  ULONG flags = OBJ_CASE_INSENSITIVE | OBJ_DONT_REPARSE;
  for (;;) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &object_name, flags, folder, nullptr);
    IO_STATUS_BLOCK io;
    HANDLE opened = nullptr;
    NTSTATUS status = NtCreateFile(&opened, access | SYNCHRONIZE, &attributes, &io, nullptr,
                                   FILE_ATTRIBUTE_NORMAL, SHARE_ALL, disposition,
                                   options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT,
                                   nullptr, 0);
    if (status == STATUS_INVALID_PARAMETER_VALUE && (flags & OBJ_DONT_REPARSE)) {
      flags &= ~OBJ_DONT_REPARSE;
      continue;
    }
    if (status < 0) return RtlNtStatusToDosError(status);
    handle.reset(opened);
    return 0;
  }
}

// The new name is given relative to the folder's handle too, so the rename
// never resolves a path string either.
DWORD rename_into(HANDLE file, HANDLE folder, std::u16string_view name) {
  std::size_t bytes = offsetof(FILE_RENAME_INFORMATION, FileName) + name.size() * sizeof(char16_t);
  std::vector<std::uint64_t> buffer(bytes / sizeof(std::uint64_t) + 1);
  auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = folder;
  rename->FileNameLength = static_cast<ULONG>(name.size() * sizeof(char16_t));
  std::copy(name.begin(), name.end(), reinterpret_cast<char16_t*>(rename->FileName));
  IO_STATUS_BLOCK io;
  NTSTATUS status = NtSetInformationFile(file, &io, rename, static_cast<ULONG>(bytes),
                                         FileRenameInformation);
  return status < 0 ? RtlNtStatusToDosError(status) : 0;
}

}  // namespace corvanta
