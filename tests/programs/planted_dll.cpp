// A DLL that stands in for one a stranger left beside a launcher (in a
// Downloads folder, say) under the name of a system DLL. Copied under such
// names; loading it under any of them appends a line to the file named by
// CORVANTA_PLANT_LOG: its own full path, then "static" when the loader took
// it while starting the process (an import) or "dynamic" when a LoadLibrary
// call did. It exports nothing, so a process that takes it for the real DLL
// shows it, but the record comes first.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t log[MAX_PATH];
  if (!GetEnvironmentVariableW(L"CORVANTA_PLANT_LOG", log, MAX_PATH)) return TRUE;
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
  char line[4 * MAX_PATH + 16];
  int bytes = WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(length), line, 4 * MAX_PATH, nullptr,
                                  nullptr);
  // The loader passes a non-null reserved pointer for the imports it loads.
  for (const char* c = reserved ? " static\n" : " dynamic\n"; *c; ++c) line[bytes++] = *c;
  HANDLE file = CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return TRUE;
  DWORD written = 0;
  WriteFile(file, line, static_cast<DWORD>(bytes), &written, nullptr);
  CloseHandle(file);
  return TRUE;
}
