// A DLL that stands in for one a stranger left beside a launcher (in a
// Downloads folder, say) under the name of a system DLL. Copied under such
// names; loading it under any of them appends its own full path and a line
// feed to the file named by CORVANTA_PLANT_LOG. It exports nothing, so a
// process that takes it for the real DLL shows it, but the record comes first.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t log[MAX_PATH];
  if (!GetEnvironmentVariableW(L"CORVANTA_PLANT_LOG", log, MAX_PATH)) return TRUE;
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
  char line[4 * MAX_PATH + 1];
  int bytes = WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(length), line, sizeof line - 1,
                                  nullptr, nullptr);
  line[bytes++] = '\n';
  HANDLE file = CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return TRUE;
  DWORD written = 0;
  WriteFile(file, line, static_cast<DWORD>(bytes), &written, nullptr);
  CloseHandle(file);
  return TRUE;
}
