// The one front door to <windows.h>, and the small helpers every Windows unit
// shares.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#include <windows.h>
#include <shlobj.h>

#include <string>
#include <string_view>

namespace corvanta {

// Owns a kernel handle; an invalid or null one is simply empty.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.disown()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    reset(other.disown());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  // Gives the handle up without closing it.
  HANDLE disown() {
    HANDLE h = handle_;
    handle_ = nullptr;
    return h;
  }
  void reset(HANDLE handle = nullptr) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// char16_t and wchar_t are both UTF-16 code units on Windows.
inline const wchar_t* wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}
inline std::u16string_view from_wide(const wchar_t* text, std::size_t length) {
  return {reinterpret_cast<const char16_t*>(text), length};
}

// The form of `path` to hand to a file-system or process call, made at the
// call: absolute and normalised by GetFullPathNameW, then in the \\?\ form
// (extended_form), which lifts the 260-unit limit. Printed paths stay as joined.
std::u16string extended_path(const std::u16string& path);

// Sets `path` to the running executable's full path, however long. Returns 0,
// or the system error code taken straight after the failed call.
DWORD module_file_name(std::u16string& path);

}  // namespace corvanta
