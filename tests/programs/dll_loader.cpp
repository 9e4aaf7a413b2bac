// dll_loader.exe [--defended] NAME...
//
// The control of the DLL-planting test: loads each NAME by its bare name, as
// system DLLs load their helpers, and prints "NAME: PATH" (where it came from)
// or "NAME: error N". With --defended it first restricts the search to
// System32, as the launcher does before anything else.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  int first = 1;
  if (argc > 1 && std::wcscmp(argv[1], L"--defended") == 0) {
    if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
      std::printf("SetDefaultDllDirectories: error %lu\n", GetLastError());
      return 1;
    }
    first = 2;
  }
  for (int i = first; i < argc; ++i) {
    HMODULE module = LoadLibraryW(argv[i]);
    if (!module) {
      std::printf("%ls: error %lu\n", argv[i], GetLastError());
      continue;
    }
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(module, path, MAX_PATH);
    std::printf("%ls: %ls\n", argv[i], path);
  }
  std::fflush(stdout);
  return 0;
}
