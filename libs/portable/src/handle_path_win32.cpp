#include "handle_path.hpp"

#include <cstdint>
#include <vector>

#include <winternl.h>

namespace corvanta {
namespace {

constexpr NTSTATUS STATUS_BUFFER_OVERFLOW_VALUE = static_cast<NTSTATUS>(0x80000005);
constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH_VALUE = static_cast<NTSTATUS>(0xC0000004);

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

}  // namespace corvanta
