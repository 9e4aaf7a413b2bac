// corvanta-pack: builds the archive a launcher carries, and lists or
// verifies an archive or a built launcher.
#include <iostream>

#include "cli.hpp"
#include "platform.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return corvanta::pack::run_cli(args, std::cout, std::cerr, corvanta::pack::platform::stderr_is_terminal());
}
