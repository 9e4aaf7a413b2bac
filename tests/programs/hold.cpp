// hold.exe PATH [none] [WORD...]: opens PATH for reading with read sharing
// only, so no other process can write or delete it, or with no sharing at all
// ("none"), so no other process can even read it (as a database engine holds
// its files); prints "held" on its standard output, and keeps the file open
// until its standard input ends. Further words (a launcher's
// "--silent-install", handed on) are ignored. No timing: the test decides
// when the file is let go.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc < 2) return 2;
  const DWORD share = argc >= 3 && lstrcmpW(argv[2], L"none") == 0 ? 0 : FILE_SHARE_READ;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD count = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "held\n", 5, &count, nullptr);
  char buffer[64];
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &count, nullptr) && count) {
  }
  CloseHandle(file);
  return 0;
}
