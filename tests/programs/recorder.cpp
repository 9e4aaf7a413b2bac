// An application that records how it was started, for the end-to-end tests.
// Writes JSON to the file named by RECORDER_OUT (appending one object per
// line, so a test sees every start): the raw command line, the arguments as
// both standard splittings give them (CommandLineToArgvW and the C runtime's
// own), every CORVANTA_APPNAME value in any letter case, the whole
// environment, its working folder, its own path, the type of each
// standard handle, and, when RECORDER_HANDLE gives a handle value (in hex,
// as spawn.exe's --inherit-file sets it), the path of the file that handle
// is open on in this process ("error N" when it is none). Then prints "recorder ran" on its standard output and
// exits with RECORDER_EXIT (default 0), or crashes when RECORDER_CRASH is set.
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

// JSON with every non-ASCII code unit as \uXXXX, so lone surrogates survive.
void append_json(std::string& out, const wchar_t* text, size_t length) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < length; ++i) {
    unsigned c = text[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xf];
    }
  }
  out += '"';
}

const char* handle_type(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  switch (GetFileType(h)) {
    case FILE_TYPE_DISK: return "disk";
    case FILE_TYPE_PIPE: return "pipe";
    case FILE_TYPE_CHAR: return "char";
    default: return "unknown";
  }
}

std::wstring variable(const wchar_t* name) {
  wchar_t buffer[32768];
  DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  return n ? std::wstring(buffer, n) : std::wstring();
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  std::string json = "{\"command_line\": ";
  const wchar_t* raw = GetCommandLineW();
  append_json(json, raw, lstrlenW(raw));

  json += ", \"argv\": [";
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(raw, &argc);
  for (int i = 0; i < argc; ++i) {
    if (i) json += ", ";
    append_json(json, argv[i], lstrlenW(argv[i]));
  }
  // The C runtime split the same text before wWinMain ran (msvcrt's parser,
  // Wine's own under Wine); applications built on it see these.
  json += "], \"crt_argv\": [";
  for (int i = 0; i < __argc; ++i) {
    if (i) json += ", ";
    append_json(json, __wargv[i], lstrlenW(__wargv[i]));
  }
  json += "], \"app_names\": [";

  // Every entry whose name is CORVANTA_APPNAME in any letter case.
  const wchar_t* block = GetEnvironmentStringsW();
  const std::wstring wanted = L"CORVANTA_APPNAME";
  bool first = true;
  for (const wchar_t* entry = block; *entry; entry += lstrlenW(entry) + 1) {
    const wchar_t* equals = wcschr(entry + 1, L'=');
    if (!equals) continue;
    int name_length = static_cast<int>(equals - entry);
    if (CompareStringOrdinal(entry, name_length, wanted.c_str(), static_cast<int>(wanted.size()),
                             TRUE) == CSTR_EQUAL) {
      if (!first) json += ", ";
      first = false;
      append_json(json, equals + 1, lstrlenW(equals + 1));
    }
  }
  json += "], \"environment\": [";
  for (const wchar_t* entry = block; *entry; entry += lstrlenW(entry) + 1) {
    if (entry != block) json += ", ";
    append_json(json, entry, lstrlenW(entry));
  }

  wchar_t cwd[32768];
  DWORD cwd_length = GetCurrentDirectoryW(32768, cwd);
  json += "], \"cwd\": ";
  append_json(json, cwd, cwd_length);
  wchar_t module[32768];
  DWORD module_length = GetModuleFileNameW(nullptr, module, 32768);
  json += ", \"module\": ";
  append_json(json, module, module_length);
  json += ", \"stdin\": \"";
  json += handle_type(STD_INPUT_HANDLE);
  json += "\", \"stdout\": \"";
  json += handle_type(STD_OUTPUT_HANDLE);
  json += "\", \"stderr\": \"";
  json += handle_type(STD_ERROR_HANDLE);
  json += "\"";
  const std::wstring handle_value = variable(L"RECORDER_HANDLE");
  if (!handle_value.empty()) {
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(wcstoull(handle_value.c_str(), nullptr, 16)));
    wchar_t path[32768];
    DWORD path_length = GetFinalPathNameByHandleW(handle, path, 32768, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    json += ", \"handle_file\": ";
    if (path_length > 0 && path_length < 32768) {
      append_json(json, path, path_length);
    } else {
      json += "\"error " + std::to_string(GetLastError()) + "\"";
    }
  }
  json += "}\n";

  std::wstring out = variable(L"RECORDER_OUT");
  if (!out.empty()) {
    // Two recorders may append at the same moment (two launchers started
    // at once). Wine does not promise that appends through two handles
    // cannot land at one offset, so each record is written under a lock of
    // the whole file; a lock that fails still leaves the write.
    HANDLE file = CreateFileW(out.c_str(), GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, 0, nullptr);
    OVERLAPPED whole{};
    const bool locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
    DWORD written = 0;
    WriteFile(file, json.data(), static_cast<DWORD>(json.size()), &written, nullptr);
    if (locked) UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(file);
  }

  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written = 0;
  if (output && output != INVALID_HANDLE_VALUE) WriteFile(output, "recorder ran\n", 13, &written, nullptr);

  if (!variable(L"RECORDER_CRASH").empty()) *static_cast<volatile int*>(nullptr) = 1;
  return _wtoi(variable(L"RECORDER_EXIT").c_str());
}
