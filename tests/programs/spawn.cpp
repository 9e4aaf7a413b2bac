// spawn.exe [--stdin H] [--stdout H] [--stderr H] [--cmdline TEXT] [--cwd DIR] PROGRAM
//
// Starts PROGRAM with exactly the standard handles and command line asked for,
// waits, and prints "exit-code: 0x%08X" (the full code, which a Linux parent
// of Wine only sees the low byte of) on its own standard output.
//   H: inherit (the default) | none (no handle at all) | nul | file:PATH
//      (created or truncated) | broken-pipe (a pipe whose reader has gone)
//   TEXT: the whole command line; %uXXXX stands for one UTF-16 code unit, so
//      a test can pass a lone surrogate. Without --cmdline: "PROGRAM".
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

HANDLE inheritable(HANDLE h) {
  HANDLE copy = nullptr;
  DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE,
                  DUPLICATE_SAME_ACCESS);
  return copy;
}

HANDLE open_handle(const std::wstring& spec, DWORD which, bool writing) {
  if (spec == L"inherit") return GetStdHandle(which);
  if (spec == L"none") return nullptr;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (spec == L"nul")
    return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       OPEN_EXISTING, 0, nullptr);
  if (spec.rfind(L"file:", 0) == 0)
    return CreateFileW(spec.c_str() + 5, writing ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                       writing ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr);
  if (spec == L"broken-pipe") {
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return INVALID_HANDLE_VALUE;
    CloseHandle(read_end);
    return inheritable(write_end);
  }
  return INVALID_HANDLE_VALUE;
}

std::wstring unescape(const std::wstring& text) {
  std::wstring out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'%' && i + 5 < text.size() + 0 && text[i + 1] == L'u') {
      out += static_cast<wchar_t>(std::wcstoul(text.substr(i + 2, 4).c_str(), nullptr, 16));
      i += 5;
    } else {
      out += text[i];
    }
  }
  return out;
}

int fail(const char* what) {
  std::printf("spawn: %s failed: error %lu\n", what, GetLastError());
  std::fflush(stdout);
  return 2;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::wstring handles[3] = {L"inherit", L"inherit", L"inherit"};
  std::wstring command_line, cwd, program;
  bool have_command_line = false;
  for (int i = 1; i < argc; ++i) {
    std::wstring arg = argv[i];
    if (arg == L"--stdin" && i + 1 < argc) handles[0] = argv[++i];
    else if (arg == L"--stdout" && i + 1 < argc) handles[1] = argv[++i];
    else if (arg == L"--stderr" && i + 1 < argc) handles[2] = argv[++i];
    else if (arg == L"--cmdline" && i + 1 < argc) { command_line = unescape(argv[++i]); have_command_line = true; }
    else if (arg == L"--cwd" && i + 1 < argc) cwd = argv[++i];
    else program = arg;
  }
  if (program.empty()) return fail("no PROGRAM given:");
  if (!have_command_line) command_line = L"\"" + program + L"\"";

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE* slots[3] = {&startup.hStdInput, &startup.hStdOutput, &startup.hStdError};
  for (int i = 0; i < 3; ++i) {
    *slots[i] = open_handle(handles[i], which[i], i != 0);
    if (*slots[i] == INVALID_HANDLE_VALUE) return fail("opening a standard handle");
  }
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      cwd.empty() ? nullptr : cwd.c_str(), &startup, &process))
    return fail("CreateProcessW");
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  std::printf("exit-code: 0x%08lX\n", code);
  std::fflush(stdout);
  return 0;
}
