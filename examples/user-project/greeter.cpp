// The example's application: prints its greeting file, the launcher's file
// name (CORVANTA_APPNAME) and its arguments on its standard output.
#include <windows.h>

#include <string>

namespace {

void say(const std::wstring& text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!out || out == INVALID_HANDLE_VALUE) return;  // started from the desktop
  std::wstring line = text + L"\n";
  // Sizes the buffer first, then converts. The output is UTF-8 even on a console, so non-ASCII
  // text there depends on the console's code page.
  int bytes = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), nullptr, 0,
                                  nullptr, nullptr);
  std::string utf8(bytes, '\0');
  WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), utf8.data(), bytes,
                      nullptr, nullptr);
  DWORD written = 0;
  WriteFile(out, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

// data\greeting.txt beside the executable, as ASCII text.
std::wstring greeting() {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring file(path, length);
  // The + 1 keeps the backslash, so C:\app\greeter.exe gives C:\app\data\greeting.txt.
  file = file.substr(0, file.find_last_of(L'\\') + 1) + L"data\\greeting.txt";
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return L"(no greeting file)";
  char buffer[256];
  DWORD read = 0;
  ReadFile(h, buffer, sizeof buffer, &read, nullptr);
  CloseHandle(h);
  // Widens each byte to one character, which is right for ASCII only. The range ends at the count
  // read because the buffer has no terminator; an empty file gives an empty text.
  std::wstring text(buffer, buffer + read);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  return text;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  say(greeting());
  // This text is what gets printed when the variable is absent, as the call's result is not
  // checked.
  wchar_t name[MAX_PATH] = L"(not set)";
  GetEnvironmentVariableW(L"CORVANTA_APPNAME", name, MAX_PATH);
  say(L"started by " + std::wstring(name));
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 1; i < argc; ++i) say(L"argument: " + std::wstring(argv[i]));
  // The pointers and strings share one block, so this single call frees them all and must follow
  // the last use of argv.
  LocalFree(argv);
  return 0;
}
