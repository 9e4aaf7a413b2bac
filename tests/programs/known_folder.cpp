// known_folder.exe
//
// Prints what the shell gives for the local application data folder, as the
// launcher asks for it (flags 0, no token): "result: 0x%08X" and, on success,
// "path: " and the path in UTF-8. A test that takes the folder away checks
// with it that the lookup fails for the reason it means.
#include <windows.h>
#include <shlobj.h>

#include <cstdio>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  wchar_t* path = nullptr;
  HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path);
  std::printf("result: 0x%08lX\n", static_cast<unsigned long>(result));
  if (result == S_OK) {
    char text[4 * MAX_PATH];
    WideCharToMultiByte(CP_UTF8, 0, path, -1, text, sizeof text, nullptr, nullptr);
    std::printf("path: %s\n", text);
  }
  CoTaskMemFree(path);
  std::fflush(stdout);
  return 0;
}
