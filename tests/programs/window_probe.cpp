// The application of the windowless test. A launcher starts it and waits for
// it, so while it runs it lists the top-level windows (message boxes
// included) that belong to its parent process, the launcher. As a control
// that the listing sees windows at all where it runs, it then makes a hidden
// window of its own and looks for that too. Writes
//   parent: FILE NAME OF THE PARENT'S EXECUTABLE
//   parent-windows: N
//   own-window-seen: 0|1
// to the file named by WINDOW_PROBE_OUT.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>

namespace {

struct Search {
  DWORD process;
  int found;
};

BOOL CALLBACK count_window(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<Search*>(context);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == search->process) ++search->found;
  return TRUE;
}

int windows_of(DWORD process) {
  Search search{process, 0};
  EnumWindows(count_window, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The entry of one process in a snapshot of all of them.
PROCESSENTRY32W process_entry(DWORD process) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (entry.th32ProcessID == process) break;
  CloseHandle(snapshot);
  return entry;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  DWORD parent = process_entry(GetCurrentProcessId()).th32ParentProcessID;
  int parent_windows = windows_of(parent);
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = instance;
  window_class.lpszClassName = L"corvanta-window-probe";
  RegisterClassW(&window_class);
  HWND own = CreateWindowExW(0, window_class.lpszClassName, L"probe", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10,
                             nullptr, nullptr, instance, nullptr);
  int own_window_seen = own && windows_of(GetCurrentProcessId()) > 0;
  wchar_t path[MAX_PATH];
  if (!GetEnvironmentVariableW(L"WINDOW_PROBE_OUT", path, MAX_PATH)) return 1;
  FILE* out = _wfopen(path, L"w");
  if (!out) return 1;
  std::fprintf(out, "parent: %ls\nparent-windows: %d\nown-window-seen: %d\n",
               process_entry(parent).szExeFile, parent_windows, own_window_seen);
  std::fclose(out);
  return 0;
}
