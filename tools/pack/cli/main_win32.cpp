// corvanta-pack.exe: the packer on a Windows build machine. The arguments
// arrive as UTF-16 (wmain) and become the UTF-8 text the rest works in;
// output is UTF-8 with '\n' line ends, as on Linux.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "platform.hpp"
#include "win32.hpp"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(corvanta::pack::platform::utf8_of(std::filesystem::path(argv[i])));
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
  // The progress line redraws itself with "\r\033[K".
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode;
  if (GetConsoleMode(err, &mode)) SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  return corvanta::pack::run_cli(args, std::cout, std::cerr, corvanta::pack::platform::stderr_is_terminal());
}
