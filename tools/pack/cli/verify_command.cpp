// corvanta-pack verify FILE: every stream decoded, every digest checked.
#include <iomanip>
#include <optional>
#include <ostream>

#include "archive_check.hpp"
#include "verified_archive.hpp"
#include "commands.hpp"
#include "embedded_archive.hpp"
#include "input_file.hpp"
#include "json_output.hpp"
#include "platform.hpp"
#include "text.hpp"

namespace corvanta::pack {

namespace {

int run(const ParsedArgs& args, const CommandIo& io) {
  const ReadingOptions options = reading_options(args);
  const std::string& input = args.operands[0];
  std::ostream& out = io.out;
  std::ostream& err = io.err;
  std::vector<std::uint8_t> file = read_file(platform::path_of(input));
  ArchiveCheck check = check_named_archive(archive_in_named_file(file, input), input, options.jobs);
  const std::optional<std::string> fault = first_fault(check);
  if (options.json)
    JsonWriter(out)
        .begin_object()
        .key("file").text(input)
        .key("ok").boolean(!fault)
        .key("fault").text_or_null(fault)
        .key("files").number(check.index.entries.size())
        .path("launch_path", check.index.launch_path_bytes)
        .end_object();
  if (fault) {
    err << "corvanta-pack: " << input << ": " << *fault << '\n';
    return 1;
  }
  if (options.json) return 0;
  out << input << ": " << check.index.entries.size() << " files verified, launch path "
      << shown_path(check.index.launch_path) << '\n';
  return 0;
}

}  // namespace

// Made once, on the first call; `run` here is this file's own, as each command keeps its `run` in
// an unnamed namespace.
const CommandSpec& verify_command() {
  static const CommandSpec command{
      .name = "verify",
      .synopsis = "verify FILE [--jobs N] [--json]",
      .summary = "decodes every stream of FILE and checks every digest; exits 1 at the\n"
                 "first fault, naming it.",
      .description = "Decodes every stream of FILE and checks every digest, and what a launcher\n"
                     "refuses; exits 1 at the first fault, naming it. FILE is an archive or a\n"
                     "built launcher (its .cvarch section is read).\n",
      .options = {JOBS_OPTION,
                  {"--json", "", "", "one JSON object on standard output, the fault in it too"}},
      .operands = {"FILE"},
      .required_operands = 1,
      .help_column = 13,
      .run = run,
  };
  return command;
}

}  // namespace corvanta::pack
