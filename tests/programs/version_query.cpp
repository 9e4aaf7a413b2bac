// version_query.exe FILE KEY...
//
// Prints, for each KEY, what Windows' VerQueryValueW gives for
// \StringFileInfo\040904B0\KEY of FILE's version resource: "KEY=VALUE" in
// UTF-8, or "KEY (none)". A test compares it with what `corvanta-pack info`
// shows of a version block that holds a key twice.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* text) {
  char out[4096];
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof out, nullptr, nullptr);
  return out;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (count < 3) return 2;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(args[1], &ignored);
  std::vector<BYTE> block(size);
  if (size == 0 || !GetFileVersionInfoW(args[1], 0, size, block.data())) return 3;
  for (int i = 2; i < count; ++i) {
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + args[i];
    wchar_t* value = nullptr;
    UINT length = 0;
    if (VerQueryValueW(block.data(), path.c_str(), reinterpret_cast<void**>(&value), &length) && value)
      std::printf("%s=%s\n", utf8(args[i]).c_str(), utf8(value).c_str());
    else
      std::printf("%s (none)\n", utf8(args[i]).c_str());
  }
  std::fflush(stdout);
  return 0;
}
