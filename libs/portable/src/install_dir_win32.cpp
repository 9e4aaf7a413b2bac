// The install folder from the shell's known folder, and its wipe.
#include "install_dir.hpp"

#include "archive_bytes.hpp"
#include "console.hpp"
#include "remove_tree.hpp"
#include "win32.hpp"
#include "windows_path.hpp"

namespace corvanta {

// FOLDERID_LocalAppData, defined here: libuuid's copy would bring 40 KiB of
// every other GUID with it.
constexpr GUID LOCAL_APP_DATA = {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};

namespace {

// A function of a system DLL, by name.
template <typename Function>
Function* system_function(HMODULE module, const char* name) {
  return module ? reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(module, name)))
                : nullptr;
}

// shell32 and ole32, loaded from System32 for the lookup only and unloaded
// after it, so that the memory they hold (several MiB under Wine) is not
// carried through the unpacking.
struct ShellLibraries {
  HMODULE shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  HMODULE ole = LoadLibraryExW(L"ole32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ~ShellLibraries() {
    if (ole) FreeLibrary(ole);
    if (shell) FreeLibrary(shell);
  }
};

}  // namespace

std::optional<std::u16string> find_install_dir() {
  ShellLibraries libraries;
  auto get_known_folder_path = system_function<decltype(SHGetKnownFolderPath)>(
      libraries.shell, "SHGetKnownFolderPath");
  auto free_task_memory = system_function<decltype(CoTaskMemFree)>(libraries.ole, "CoTaskMemFree");
  // Without the shell there is no folder to ask for.
  if (!get_known_folder_path || !free_task_memory) return std::nullopt;

  PWSTR folder = nullptr;
  HRESULT result = get_known_folder_path(LOCAL_APP_DATA, 0, nullptr, &folder);
  if (result != S_OK) {
    free_task_memory(folder);
    return std::nullopt;
  }
  // Kept as UTF-16 code units: a lone surrogate in the profile path survives.
  std::u16string local_app_data(from_wide(folder, lstrlenW(folder)));
  free_task_memory(folder);
  return join_path(local_app_data, install_folder_name());
}

void report_missing_folder() { print_error_line("not found data local dir"); }

void wipe_install_dir(const std::u16string& install_dir) {
  // Whatever stops the removal, extraction then works on what is left.
  (void)remove_tree(install_dir);
}

}  // namespace corvanta
