// corvanta-pack info FILE: what a launcher is, as read from its file.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace corvanta::pack {

// `corvanta-pack info ...` with `args[0] == "info"`; the exit status as
// run_cli's: 0 done, 1 FILE cannot be read as a launcher or an archive,
// 2 a usage error.
int run_info_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace corvanta::pack
