/* The floor of a launcher run under Wine: the calls any run must make, made
   the cheapest way, with none of the launcher's own work. Built by bench/run
   with mingw.

     floor.exe CHILD                  the fixed part of any run: Wine's start,
                                      SHGetKnownFolderPath, CreateProcessW of
                                      CHILD (the application the launcher
                                      starts) and the wait for it
     floor.exe CHILD first LIST       the same, and before the start the
                                      file-system calls of a first run for
                                      every file in LIST
     floor.exe CHILD current LIST     the same for a run with every file
                                      current

   LIST is UTF-8 text, one "SIZE<TAB>PATH" line per file in archive order,
   PATH as the archive stores it (".\dir\name"). The files are those under
   the install folder, %LOCALAPPDATA%\corvanta, in \\?\ form as the launcher
   uses them. Per file, a first run makes: the parent folder's attribute
   query (and, when it is missing, CreateDirectoryW level by level as the
   launcher does), the file's attribute query (absent), then create, write
   SIZE bytes, close. A current run: the parent's attribute query, the
   file's attribute query (present), then open, size, one read of the whole
   file into a buffer that serves every file, close. Decoding, hashing and
   everything else are the launcher's own.

   Like the launcher, it loads shell32 and ole32 from System32 for the
   lookup only and unloads them before starting the child: a static import
   would keep them (and user32 behind them) loaded for the whole run, which
   costs more than the launcher pays. So the command line is split here, not
   by shell32's CommandLineToArgvW. */
#include <windows.h>
#include <shlobj.h>
#include <stdio.h>
#include <string.h>

#define SHARE_ALL (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)

static void fail(const char *what) {
  char text[160];
  snprintf(text, sizeof text, "floor: %s failed (%lu)\n", what, GetLastError());
  DWORD written;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, (DWORD)strlen(text), &written, NULL);
  ExitProcess(2);
}

/* The launcher's way: create the folder; while a level above is missing,
   cut one level off and try again; then create the cut levels outermost
   first. */
static void create_folders(WCHAR *folder) {
  int cuts[512], count = 0;
  while (!CreateDirectoryW(folder, NULL) && GetLastError() == ERROR_PATH_NOT_FOUND && count < 512) {
    WCHAR *cut = wcsrchr(folder, L'\\');
    if (!cut || cut - folder <= 3) return;
    *cut = 0;
    cuts[count++] = (int)(cut - folder);
  }
  while (count) {
    folder[cuts[--count]] = L'\\';
    CreateDirectoryW(folder, NULL);
  }
}

static char *read_list(const WCHAR *path, DWORD *length) {
  HANDLE file = CreateFileW(path, GENERIC_READ, SHARE_ALL, NULL, OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) fail("opening the list");
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) fail("the list's size");
  char *text = HeapAlloc(GetProcessHeap(), 0, (SIZE_T)size.QuadPart + 1);
  if (!text || !ReadFile(file, text, (DWORD)size.QuadPart, length, NULL)) fail("reading the list");
  text[*length] = 0;
  CloseHandle(file);
  return text;
}

static void per_file_calls(const WCHAR *install_dir, BOOL first, const WCHAR *list_path) {
  DWORD length;
  char *list = read_list(list_path, &length);
  SIZE_T largest = 1;
  for (char *line = list; *line;) {
    SIZE_T size = (SIZE_T)_atoi64(line);
    if (size > largest) largest = size;
    char *end = strchr(line, '\n');
    line = end ? end + 1 : line + lstrlenA(line);
  }
  BYTE *buffer = VirtualAlloc(NULL, largest, MEM_COMMIT, PAGE_READWRITE);
  if (!buffer) fail("VirtualAlloc");
  static WCHAR path[32768], parent[32768];
  int base = lstrlenW(install_dir);
  lstrcpyW(path, install_dir);
  path[base++] = L'\\';
  for (char *line = list; *line;) {
    char *end = strchr(line, '\n');
    if (end) *end = 0;
    char *tab = strchr(line, '\t');
    if (!tab) fail("a list line without a tab");
    SIZE_T size = (SIZE_T)_atoi64(line);
    char *relative = tab + 1;
    if (relative[0] == '.' && relative[1] == '\\') relative += 2;
    int n = MultiByteToWideChar(CP_UTF8, 0, relative, -1, path + base, 32768 - base);
    if (!n) fail("a path in the list");
    lstrcpyW(parent, path);
    *wcsrchr(parent, L'\\') = 0;
    BOOL parent_exists = GetFileAttributesW(parent) != INVALID_FILE_ATTRIBUTES;
    if (first) {
      if (!parent_exists) create_folders(parent);
      if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) fail("a first run over an existing file");
      HANDLE file = CreateFileW(path, GENERIC_WRITE, SHARE_ALL, NULL, CREATE_NEW, 0, NULL);
      if (file == INVALID_HANDLE_VALUE) fail("creating a file");
      DWORD written;
      if (size && (!WriteFile(file, buffer, (DWORD)size, &written, NULL) || written != size)) fail("writing");
      CloseHandle(file);
    } else {
      /* The file's own query comes before its open in a current run too: it
         is how the per-entry step tells an existing file from a missing one. */
      if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) fail("a current run over a missing file");
      HANDLE file = CreateFileW(path, GENERIC_READ, SHARE_ALL, NULL, OPEN_EXISTING, 0, NULL);
      if (file == INVALID_HANDLE_VALUE) fail("opening a file");
      LARGE_INTEGER file_size;
      DWORD got = 0;
      if (!GetFileSizeEx(file, &file_size)) fail("a file's size");
      if (file_size.QuadPart && !ReadFile(file, buffer, (DWORD)file_size.QuadPart, &got, NULL)) fail("reading");
      CloseHandle(file);
    }
    line = end ? end + 1 : line + lstrlenA(line);
  }
}

/* Splits the command line at spaces outside double quotes; the bench's
   arguments hold no quotes of their own. */
static int split(WCHAR *line, WCHAR **argv, int most) {
  int argc = 0;
  while (*line && argc < most) {
    while (*line == L' ' || *line == L'\t') ++line;
    if (!*line) break;
    BOOL quoted = FALSE;
    WCHAR *out = line;
    argv[argc++] = out;
    for (; *line && (quoted || (*line != L' ' && *line != L'\t')); ++line) {
      if (*line == L'"') quoted = !quoted;
      else *out++ = *line;
    }
    if (*line) ++line;
    *out = 0;
  }
  return argc;
}

typedef HRESULT(WINAPI *KnownFolderPath)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR *);
typedef void(WINAPI *TaskMemFree)(void *);

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR command_line, int show) {
  (void)instance, (void)previous, (void)command_line, (void)show;
  WCHAR *argv[5];
  int argc = split(GetCommandLineW(), argv, 5);
  if (argc != 2 && argc != 4) fail("usage: floor.exe CHILD [first|current LIST]");

  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  HMODULE shell = LoadLibraryExW(L"shell32.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
  HMODULE ole = LoadLibraryExW(L"ole32.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
  KnownFolderPath known_folder_path =
      shell ? (KnownFolderPath)(void (*)(void))GetProcAddress(shell, "SHGetKnownFolderPath") : NULL;
  TaskMemFree task_mem_free = ole ? (TaskMemFree)(void (*)(void))GetProcAddress(ole, "CoTaskMemFree") : NULL;
  PWSTR local = NULL;
  if (!known_folder_path || !task_mem_free || known_folder_path(&FOLDERID_LocalAppData, 0, NULL, &local) != S_OK)
    fail("SHGetKnownFolderPath");
  static WCHAR install_dir[32768];
  lstrcpyW(install_dir, L"\\\\?\\");
  lstrcatW(install_dir, local);
  lstrcatW(install_dir, L"\\corvanta");
  task_mem_free(local);
  FreeLibrary(ole);
  FreeLibrary(shell);
  if (argc == 4) per_file_calls(install_dir, lstrcmpW(argv[2], L"first") == 0, argv[3]);

  static WCHAR child_line[32768];
  lstrcpyW(child_line, L"\"");
  lstrcatW(child_line, argv[1]);
  lstrcatW(child_line, L"\"");
  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process;
  if (!CreateProcessW(argv[1], child_line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process))
    fail("CreateProcessW");
  DWORD code = 1;
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code == 0 ? 0 : 1;
}
