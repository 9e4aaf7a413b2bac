#include "win32.hpp"

#include "windows_path.hpp"

namespace corvanta {

std::u16string extended_path(const std::u16string& path) {
  if (is_extended_path(path)) return path;
  std::u16string full(path.size() + 64, u'\0');
  for (;;) {
    DWORD length = GetFullPathNameW(wide(path), static_cast<DWORD>(full.size()),
                                    reinterpret_cast<wchar_t*>(full.data()), nullptr);
    if (length == 0) return path;  // the call will report the error itself
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);
  }
  return extended_form(full);
}

DWORD module_file_name(std::u16string& path) {
  // A truncated result fills the buffer exactly: grow until it fits. No
  // Windows path is longer than 32,767 code units.
  std::u16string buffer(MAX_PATH, u'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(buffer.data()),
                                      static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      DWORD error = GetLastError();
      return error ? error : ERROR_GEN_FAILURE;
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      path = std::move(buffer);
      return 0;
    }
    if (buffer.size() > 0x8000) return ERROR_INSUFFICIENT_BUFFER;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace corvanta
