// corvanta-pack pack APP_DIR -o ARCHIVE: the archive of a folder, on its own.
#include <chrono>
#include <ostream>

#include "archive_writer.hpp"
#include "build_record.hpp"
#include "commands.hpp"
#include "pack_options.hpp"
#include "platform.hpp"
#include "tree_scan.hpp"

namespace corvanta::pack {

namespace {

int run(const ParsedArgs& args, const CommandIo& io) {
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::string> output;
  bool json = false;
  PackOptions packing;
  for (const GivenOption& option : args.options) {
    if (packing.take(option)) continue;
    if (option.name == "--json") json = true;
    else output = option.value;  // -o, the only other one
  }
  if (!output) throw UsageError{"pack: -o ARCHIVE is missing"};
  PackSettings settings = packing.settings();
  settings.progress = io.err_is_terminal;
  const std::filesystem::path archive = platform::path_of(*output);
  check_before_scan(settings, archive);
  TreeScan scan = scan_tree(platform::path_of(args.operands[0]), settings.scan);
  for (const std::string& warning : scan.warnings) io.err << "corvanta-pack: warning: " << warning << '\n';
  PackSummary summary = write_archive(scan, settings, archive);
  const BuildRecord record = read_build_record(
      archive, *output, false, summary,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  write_summary_line(io.err, record);
  if (json) write_summary_json(io.out, record);
  return 0;
}

CommandSpec spec() {
  CommandSpec command{
      .name = "pack",
      .synopsis = "pack APP_DIR -o ARCHIVE [options]",
      .summary = "writes the archive of APP_DIR: every file Brotli-compressed, with the\n"
                 "MD5 of its content, each folder's files before its subfolders.",
      .description = "Writes the archive of APP_DIR: every file Brotli-compressed, with the MD5 of\n"
                     "its content, each folder's files before its subfolders. It refuses (naming\n"
                     "the file) what the archive or Windows cannot hold, decodes the result again\n"
                     "before keeping it, and never leaves a partial ARCHIVE behind.\n",
      .options = {{"--output", "-o", "ARCHIVE", "the archive to write"},
                  {"--json", "", "", "print the build's record as one JSON object on standard output"}},
      .operands = {"APP_DIR"},
      .required_operands = 1,
      .help_column = 24,
      .run = run,
  };
  for (OptionSpec& option : pack_option_specs()) command.options.push_back(option);
  return command;
}

}  // namespace

const CommandSpec& pack_command() {
  static const CommandSpec command = spec();
  return command;
}

}  // namespace corvanta::pack
