// lock_probe.exe NAME: opens (or creates) the mutex NAME and prints one line
// of what it found: "exists" or "new", then "held" (another thread owns it),
// "free", or "abandoned" (its owner ended without releasing it; the probe
// then owns it and releases it at once). Asks with a zero time-out, so it
// never waits for an owner. Keeps its handle, and with it the mutex, until
// its standard input ends: a mutex whose last handle closes is gone.
// lock_probe.exe --take-as event|semaphore NAME: takes NAME for an object of
// another kind, prints "taken", and keeps it until its standard input ends.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  HANDLE object = nullptr;
  char line[32];
  if (argc == 4 && lstrcmpW(argv[1], L"--take-as") == 0) {
    if (lstrcmpW(argv[2], L"event") == 0) {
      object = CreateEventW(nullptr, TRUE, FALSE, argv[3]);
    } else if (lstrcmpW(argv[2], L"semaphore") == 0) {
      object = CreateSemaphoreW(nullptr, 0, 1, argv[3]);
    } else {
      return 2;
    }
    if (!object || GetLastError() == ERROR_ALREADY_EXISTS) return 3;
    lstrcpyA(line, "taken\n");
  } else if (argc == 2) {
    object = CreateMutexW(nullptr, FALSE, argv[1]);
    if (!object) return 3;
    const char* found = GetLastError() == ERROR_ALREADY_EXISTS ? "exists" : "new";
    const char* state = "held";
    switch (WaitForSingleObject(object, 0)) {
      case WAIT_OBJECT_0: state = "free"; ReleaseMutex(object); break;
      case WAIT_ABANDONED: state = "abandoned"; ReleaseMutex(object); break;
      case WAIT_TIMEOUT: break;
      default: return 4;
    }
    wsprintfA(line, "%s %s\n", found, state);
  } else {
    return 2;
  }
  DWORD count = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, lstrlenA(line), &count, nullptr);
  char buffer[64];
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &count, nullptr) && count) {
  }
  CloseHandle(object);
  return 0;
}
