/*
 * Picks what to do from the first argument and returns the exit code. The table from all_commands
 * drives both the help text and the command look-up, so a command added there appears in both.
 * Usage errors go to err with code 2; help or a version that was asked for goes to out with 0.
 */
#include "cli.hpp"

#include <sstream>
#include <string_view>

#include "commands.hpp"

namespace corvanta::pack {

namespace {

// The tool's help: every command's synopsis, then what each does, from
// the commands' own tables.
std::string general_help() {
  std::ostringstream text;
  text << "usage:\n  corvanta-pack --version\n  corvanta-pack COMMAND --help\n";
  for (const CommandSpec* command : all_commands()) text << "  corvanta-pack " << command->synopsis << '\n';
  text << '\n';
  constexpr std::size_t COLUMN = 9;
  for (const CommandSpec* command : all_commands()) {
    std::string_view summary = command->summary;
    for (bool first = true; !summary.empty(); first = false) {
      // Without a newline find returns npos, which min turns into the rest of the text.
      const std::size_t end = std::min(summary.find('\n'), summary.size());
      const std::string lead = first ? std::string(command->name) : std::string();
      const std::size_t pad = lead.size() < COLUMN ? COLUMN - lead.size() : 1;
      text << lead << std::string(pad, ' ') << summary.substr(0, end) << '\n';
      // The min keeps the last line in range: "ab\ncd" drops 3 characters, then 2, and the loop
      // ends.
      summary.remove_prefix(std::min(end + 1, summary.size()));
    }
  }
  text << "\nFILE, OLD and NEW are archives or built launchers (their .cvarch section is\n"
          "read). Each command's options: corvanta-pack COMMAND --help.\n";
  return text.str();
}

}  // namespace

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            bool err_is_terminal) {
  if (args.empty()) {
    err << general_help();
    return 2;
  }
  const std::string& first = args[0];
  if (first == "--version" || first == "-V") {
    if (args.size() > 1) {
      err << "corvanta-pack: " << first << " takes nothing more, not \"" << args[1]
          << "\" (see corvanta-pack --help)\n";
      return 2;
    }
    out << "corvanta-pack " << CORVANTA_VERSION << '\n';
    return 0;
  }
  if (first == "help" || first == "--help" || first == "-h") {
    out << general_help();
    return 0;
  }
  if (first.starts_with("-")) {
    err << "corvanta-pack: unknown option \"" << first << "\" (see corvanta-pack --help)\n";
    return 2;
  }
  // The command receives args whole, with its own name still at args[0].
  for (const CommandSpec* command : all_commands())
    if (command->name == first) return run_command(*command, args, {out, err, err_is_terminal});
  err << "corvanta-pack: unknown command \"" << first << "\" (see corvanta-pack --help)\n";
  return 2;
}

}  // namespace corvanta::pack
