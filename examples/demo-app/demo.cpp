// The demo application. Started by a launcher, it shows what it was given:
// its arguments, CORVANTA_APPNAME, its own folder and its data files.
#include <windows.h>

#include <string>

namespace {

void say(const std::wstring& text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  // A process started without standard handles gets null here, and a failed lookup gives
  // INVALID_HANDLE_VALUE; in both cases the text is dropped.
  if (!out || out == INVALID_HANDLE_VALUE) return;
  std::wstring line = text + L"\n";
  DWORD mode = 0;
  DWORD written = 0;
  // GetConsoleMode succeeds only on a console handle, so it separates a console, which takes the
  // UTF-16 text directly, from a pipe or file, which gets UTF-8.
  if (GetConsoleMode(out, &mode)) {
    WriteConsoleW(out, line.c_str(), static_cast<DWORD>(line.size()), &written, nullptr);
    return;
  }
  // With no output buffer the call only returns the byte count. The explicit length keeps the
  // terminator out of it: "é\n" is 2 units and gives 3 bytes.
  int bytes = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), nullptr, 0,
                                  nullptr, nullptr);
  std::string utf8(bytes, '\0');
  WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), utf8.data(), bytes,
                      nullptr, nullptr);
  WriteFile(out, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  say(L"demo: hello from the unpacked application");
  for (int i = 1; i < argc; ++i) say(L"demo: argument " + std::to_wstring(i) + L": [" + argv[i] + L"]");
  if (argc <= 1) say(L"demo: no arguments");

  wchar_t value[32768];
  DWORD n = GetEnvironmentVariableW(L"CORVANTA_APPNAME", value, 32768);
  // The call returns 0 for an unset variable and for an empty one, so both print "(not set)".
  say(L"demo: CORVANTA_APPNAME=" + (n ? std::wstring(value, n) : std::wstring(L"(not set)")));

  wchar_t path[32768];
  DWORD length = GetModuleFileNameW(nullptr, path, 32768);
  std::wstring folder(path, length);
  // Cuts the file name and the backslash before it: C:\app\demo.exe becomes C:\app.
  folder.resize(folder.find_last_of(L'\\'));
  say(L"demo: running from " + folder);

  wchar_t text[512];
  HANDLE greeting = CreateFileW((folder + L"\\data\\greeting.txt").c_str(), GENERIC_READ,
                                FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (greeting != INVALID_HANDLE_VALUE) {
    char bytes[512];
    DWORD got = 0;
    ReadFile(greeting, bytes, sizeof bytes - 1, &got, nullptr);
    CloseHandle(greeting);
    // UTF-8 never decodes to more UTF-16 units than it has bytes, so the 511 bytes read at most
    // always fit in 511 units.
    int units = MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(got), text, 511);
    while (units > 0 && (text[units - 1] == L'\n' || text[units - 1] == L'\r')) --units;
    say(L"demo: data\\greeting.txt says: " + std::wstring(text, units));
  }
  return 0;
}
