// The tool's commands, each declared by its table (command_options.hpp) in
// its own <name>_command.cpp; run_cli finds them here.
#pragma once

#include <vector>

#include "command_options.hpp"

namespace corvanta::pack {

const CommandSpec& pack_command();
const CommandSpec& list_command();
const CommandSpec& verify_command();
const CommandSpec& info_command();
const CommandSpec& launcher_command();
const CommandSpec& extract_command();
const CommandSpec& diff_command();

// Every command, in the order the tool's help tells them.
inline std::vector<const CommandSpec*> all_commands() {
  return {&pack_command(),     &list_command(),    &verify_command(), &info_command(),
          &launcher_command(), &extract_command(), &diff_command()};
}

}  // namespace corvanta::pack
