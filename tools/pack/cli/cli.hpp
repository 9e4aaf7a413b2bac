// The command line of corvanta-pack: --version, --help, and the commands of
// commands.hpp, each found by its name.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace corvanta::pack {

// Runs one command; returns the exit status: 0 done, 1 refused or faulty,
// 2 a usage error. Errors go to `err` as "corvanta-pack: <what>: <why>";
// progress too, when `err_is_terminal`.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool err_is_terminal);

}  // namespace corvanta::pack
