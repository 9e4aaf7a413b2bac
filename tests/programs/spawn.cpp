// spawn.exe [--stdin H] [--stdout H] [--stderr H] [--cmdline TEXT] [--cwd DIR]
//           [--inherit-file PATH VAR] PROGRAM
//
// Starts PROGRAM with exactly the standard handles and command line asked for,
// waits, and prints "exit-code: 0x%08X" (the full code, which a Linux parent
// of Wine only sees the low byte of) on its own standard output.
//   H: inherit (the default) | none (no handle at all) | nul | file:PATH
//      (created or truncated) | broken-pipe (a pipe whose reader has gone)
//      | message-pipe:PATH (stdout, stderr): a message-mode named pipe, so
//      each write the program makes arrives as one message; every message is
//      appended to PATH as "<length>:<bytes>"
//      | console-write-only:PATH (stdout, stderr): a console of spawn's own,
//      as CONOUT$ opened for writing only; once the program has ended, PATH
//      gets "GetConsoleMode: ok" or "GetConsoleMode: error N" for that
//      handle, then the console's text, one line per row, in UTF-8
//   --inherit-file PATH VAR: also opens PATH (created if missing) as an
//      inheritable handle that is no standard handle, and sets VAR to its
//      value in hex in the environment the program inherits
//   TEXT: the whole command line; %uXXXX stands for one UTF-16 code unit, so
//      a test can pass a lone surrogate. Without --cmdline: "PROGRAM".
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

HANDLE inheritable(HANDLE h) {
  HANDLE copy = nullptr;
  DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE,
                  DUPLICATE_SAME_ACCESS);
  return copy;
}

bool starts_with(const std::wstring& text, const wchar_t* prefix) {
  return text.rfind(prefix, 0) == 0;
}

bool append_to(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
  return ok && written == bytes.size();
}

// The reading end of a message-mode pipe and the file its messages go to.
struct MessageReader {
  HANDLE pipe;
  std::wstring path;
};

// Reads whole messages until every writer has closed its end.
DWORD WINAPI read_messages(void* context) {
  auto* reader = static_cast<MessageReader*>(context);
  std::vector<char> buffer(1 << 16);
  std::string message;
  for (;;) {
    DWORD read = 0;
    BOOL ok = ReadFile(reader->pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr);
    DWORD error = ok ? 0 : GetLastError();
    if (!ok && error != ERROR_MORE_DATA) break;  // ERROR_BROKEN_PIPE: all writers gone
    message.append(buffer.data(), read);
    if (ok) {
      append_to(reader->path, std::to_string(message.size()) + ":" + message);
      message.clear();
    }
  }
  return 0;
}

std::vector<HANDLE> message_threads;

// The writing end, inheritable; its messages are recorded by a thread.
HANDLE message_pipe(const std::wstring& path) {
  static int count = 0;
  std::wstring name = L"\\\\.\\pipe\\corvanta-spawn-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(++count);
  HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 0,
                                   1 << 16, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE client = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, 0, nullptr);
  if (client == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  if (!ConnectNamedPipe(server, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
    return INVALID_HANDLE_VALUE;
  DeleteFileW(path.c_str());
  HANDLE thread = CreateThread(nullptr, 0, read_messages, new MessageReader{server, path}, 0, nullptr);
  if (!thread) return INVALID_HANDLE_VALUE;
  message_threads.push_back(thread);
  return client;
}

// Where the console's text goes once the program has ended.
std::wstring console_dump_path;
std::string console_mode_line;

// CONOUT$ of a console of our own, for writing only: GetConsoleMode needs
// read access, so it fails on this handle.
HANDLE write_only_console(const std::wstring& path) {
  HANDLE own_out = GetStdHandle(STD_OUTPUT_HANDLE), own_err = GetStdHandle(STD_ERROR_HANDLE);
  if (console_dump_path.empty()) {
    // Access denied: there is a console already. Wine gives one to a program
    // whose standard input is a terminal, and cannot make one without a
    // display otherwise.
    if (!AllocConsole() && GetLastError() != ERROR_ACCESS_DENIED) return INVALID_HANDLE_VALUE;
    // AllocConsole points our own standard handles at the console: our report
    // still goes where it went.
    SetStdHandle(STD_OUTPUT_HANDLE, own_out);
    SetStdHandle(STD_ERROR_HANDLE, own_err);
  }
  console_dump_path = path;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return out;
  DWORD mode = 0;
  console_mode_line = GetConsoleMode(out, &mode)
                          ? std::string("GetConsoleMode: ok\n")
                          : "GetConsoleMode: error " + std::to_string(GetLastError()) + "\n";
  return out;
}

// The console's rows up to the cursor, blanks at the end of each cut.
bool dump_console() {
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (console == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(console, &info)) return false;
  std::string text = console_mode_line;
  std::vector<wchar_t> row(info.dwSize.X);
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    DWORD read = 0;
    if (!ReadConsoleOutputCharacterW(console, row.data(), info.dwSize.X, COORD{0, y}, &read))
      return false;
    while (read > 0 && row[read - 1] == L' ') --read;
    int bytes = WideCharToMultiByte(CP_UTF8, 0, row.data(), static_cast<int>(read), nullptr, 0,
                                    nullptr, nullptr);
    std::string line(bytes, '\0');
    WideCharToMultiByte(CP_UTF8, 0, row.data(), static_cast<int>(read), line.data(), bytes, nullptr,
                        nullptr);
    text += line + "\n";
  }
  DeleteFileW(console_dump_path.c_str());
  return append_to(console_dump_path, text);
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
  if (writing && starts_with(spec, L"message-pipe:")) return message_pipe(spec.substr(13));
  if (writing && starts_with(spec, L"console-write-only:")) return write_only_console(spec.substr(19));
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
    else if (arg == L"--inherit-file" && i + 2 < argc) {
      SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
      HANDLE file = CreateFileW(argv[i + 1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                &sa, OPEN_ALWAYS, 0, nullptr);
      if (file == INVALID_HANDLE_VALUE) return fail("opening the file to inherit");
      wchar_t value[32];
      std::swprintf(value, 32, L"%llx", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(file)));
      if (!SetEnvironmentVariableW(argv[i + 2], value)) return fail("SetEnvironmentVariableW");
      i += 2;
    }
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
  // Our copies of the handles go, so a pipe's reader sees the end once the
  // program (and whatever inherited them from it) has closed its own.
  for (int i = 0; i < 3; ++i)
    if (handles[i] != L"inherit" && *slots[i]) CloseHandle(*slots[i]);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  for (HANDLE thread : message_threads) WaitForSingleObject(thread, INFINITE);
  if (!console_dump_path.empty() && !dump_console()) return fail("reading the console back");
  std::printf("exit-code: 0x%08lX\n", code);
  std::fflush(stdout);
  return 0;
}
