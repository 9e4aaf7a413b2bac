// The command line of corvanta-pack: --version, --help and the commands
// pack, list, verify (here), launcher, extract and diff (their own units).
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
