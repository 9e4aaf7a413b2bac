// lock_probe.exe NAME: opens (or creates) the mutex NAME and prints one line
// of what it found: "exists" or "new", then "held" (another thread owns it),
// "free", or "abandoned" (its owner ended without releasing it; the probe
// then owns it and releases it at once). Asks with a zero time-out, so it
// never waits for an owner. Keeps its handle, and with it the mutex, until
// its standard input ends: a mutex whose last handle closes is gone.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc != 2) return 2;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, argv[1]);
  if (!mutex) return 3;
  const char* found = GetLastError() == ERROR_ALREADY_EXISTS ? "exists" : "new";
  const char* state = "held";
  switch (WaitForSingleObject(mutex, 0)) {
    case WAIT_OBJECT_0: state = "free"; ReleaseMutex(mutex); break;
    case WAIT_ABANDONED: state = "abandoned"; ReleaseMutex(mutex); break;
    case WAIT_TIMEOUT: break;
    default: return 4;
  }
  char line[32];
  int length = wsprintfA(line, "%s %s\n", found, state);
  DWORD count = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, length, &count, nullptr);
  char buffer[64];
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &count, nullptr) && count) {
  }
  CloseHandle(mutex);
  return 0;
}
