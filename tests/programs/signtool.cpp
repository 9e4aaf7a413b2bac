// A stand-in for signtool.exe: it signs nothing. It appends its command line
// (GetCommandLineW, as UTF-8, one per line) to the file SIGNTOOL_RECORD
// names, prints SIGNTOOL_SAY on its standard output, and then, as
// SIGNTOOL_DO says: "hang" waits for ever, "read-input" reads its standard
// input to its end, appends it to the record and prints it back as
// "got: INPUT", "remove" deletes the file it was
// given (its last argument), "copy:PATH" copies PATH over it (a launcher
// signed beforehand, so that a test sees a signature put in place), and
// anything else leaves it as it is. Exits with SIGNTOOL_EXIT (default 0).
// Given "/tr URL" for a URL that SIGNTOOL_FAIL_TR names (URLs separated by
// spaces), it prints what signtool prints for a time-stamp server that fails
// and exits 1 instead, as signtool does.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

std::wstring variable(const wchar_t* name) {
  wchar_t buffer[32768];
  DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  return n && n < 32768 ? std::wstring(buffer, n) : std::wstring();
}

std::string utf8(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

void write(HANDLE file, const std::string& text) {
  DWORD written = 0;
  if (file && file != INVALID_HANDLE_VALUE) WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const std::wstring record = variable(L"SIGNTOOL_RECORD");
  if (!record.empty()) {
    HANDLE file = CreateFileW(record.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    write(file, utf8(GetCommandLineW()) + "\n");
    CloseHandle(file);
  }
  write(GetStdHandle(STD_OUTPUT_HANDLE), utf8(variable(L"SIGNTOOL_SAY")) + "\n");

  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const std::wstring target = argc > 1 ? argv[argc - 1] : L"";
  const std::wstring failing = L" " + variable(L"SIGNTOOL_FAIL_TR") + L" ";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::wstring(argv[i]) == L"/tr" && failing.find(L" " + std::wstring(argv[i + 1]) + L" ") != std::wstring::npos) {
      write(GetStdHandle(STD_OUTPUT_HANDLE), "SignTool Error: The specified timestamp server either could not be "
                                             "reached or returned an invalid response.\n");
      return 1;
    }
  const std::wstring action = variable(L"SIGNTOOL_DO");
  if (action == L"hang") Sleep(INFINITE);
  if (action == L"read-input") {
    std::string input;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0)
      input.append(buffer, got);
    HANDLE file = CreateFileW(record.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    write(file, input);
    CloseHandle(file);
    write(GetStdHandle(STD_OUTPUT_HANDLE), "got: " + input);
  }
  if (action == L"remove") DeleteFileW(target.c_str());
  if (action.rfind(L"copy:", 0) == 0) CopyFileW(action.substr(5).c_str(), target.c_str(), FALSE);
  return _wtoi(variable(L"SIGNTOOL_EXIT").c_str());
}
