/* The one shell call of the launcher, alone: what finding the local
   application data folder costs under Wine (loading shell32 and what it
   pulls in), beside a trivial program. Built by bench/run with mingw. */
#include <windows.h>
#include <shlobj.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR command_line, int show) {
  (void)instance, (void)previous, (void)command_line, (void)show;
  PWSTR folder = NULL;
  HRESULT result = SHGetKnownFolderPath(&FOLDERID_LocalAppData, 0, NULL, &folder);
  CoTaskMemFree(folder);
  return result == S_OK ? 0 : 1;
}
