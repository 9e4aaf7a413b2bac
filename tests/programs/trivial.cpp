// An application that exits at once: the reference for Wine's own start-up
// cost, and the payload of launchers whose application does not matter.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return 0; }
