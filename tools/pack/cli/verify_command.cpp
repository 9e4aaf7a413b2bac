// corvanta-pack verify FILE: every stream decoded, every digest checked.
#include <iomanip>
#include <optional>
#include <ostream>

#include "archive_check.hpp"
#include "parallel.hpp"
#include "verified_archive.hpp"
#include "commands.hpp"
#include "embedded_archive.hpp"
#include "input_file.hpp"
#include "json_output.hpp"
#include "platform.hpp"
#include "text.hpp"

namespace corvanta::pack {

namespace {

struct Listing {
  std::string input;
  unsigned jobs;
  bool json = false;
};

Listing listing(const ParsedArgs& args) {
  Listing listing{args.operands[0], default_jobs()};
  for (const GivenOption& option : args.options) {
    if (option.name == "--jobs") listing.jobs = job_count("--jobs", option.value);
    if (option.name == "--json") listing.json = true;
  }
  return listing;
}

int run(const ParsedArgs& args, const CommandIo& io) {
  const Listing options = listing(args);
  std::ostream& out = io.out;
  std::ostream& err = io.err;
  std::vector<std::uint8_t> file = read_file(platform::path_of(options.input));
  ArchiveCheck check = check_named_archive(archive_in_named_file(file, options.input), options.input, options.jobs);
  const std::optional<std::string> fault = first_fault(check);
  if (options.json)
    JsonWriter(out)
        .begin_object()
        .key("file").text(options.input)
        .key("ok").boolean(!fault)
        .key("fault").text_or_null(fault)
        .key("files").number(check.index.entries.size())
        .path("launch_path", check.index.launch_path)
        .end_object();
  if (fault) {
    err << "corvanta-pack: " << options.input << ": " << *fault << '\n';
    return 1;
  }
  if (options.json) return 0;
  out << options.input << ": " << check.index.entries.size() << " files verified, launch path "
      << shown_path(check.index.launch_path) << '\n';
  return 0;
}

CommandSpec spec() {
  return {
      .name = "verify",
      .synopsis = "verify FILE [--jobs N] [--json]",
      .summary = "decodes every stream of FILE and checks every digest; exits 1 at the\n"
                 "first fault, naming it.",
      .description = "Decodes every stream of FILE and checks every digest, and what a launcher\n"
                     "refuses; exits 1 at the first fault, naming it. FILE is an archive or a\n"
                     "built launcher (its .cvarch section is read).\n",
      .options = {{"--jobs", "", "N", "decoding threads (default: every core)"},
                  {"--json", "", "", "one JSON object on standard output, the fault in it too"}},
      .operands = {"FILE"},
      .required_operands = 1,
      .help_column = 13,
      .run = run,
  };
}

}  // namespace

const CommandSpec& verify_command() {
  static const CommandSpec command = spec();
  return command;
}

}  // namespace corvanta::pack
