// corvanta-pack list FILE: the records of an archive or a launcher.
#include <iomanip>
#include <optional>
#include <ostream>

#include "archive_check.hpp"
#include "verified_archive.hpp"
#include "archive_rules.hpp"
#include "commands.hpp"
#include "embedded_archive.hpp"
#include "input_file.hpp"
#include "json_output.hpp"
#include "platform.hpp"
#include "text.hpp"

namespace corvanta::pack {

namespace {

// Used here for the md5 field, which is text taken from the file and not vetted before it is
// printed, since `list` never asks for first_fault.
std::string shown(ByteView text) { return decode_utf8_lossy(text); }

// After a path in the listing: why a launcher refuses it, if it does.
std::string refusal_note(const std::optional<PathProblem>& problem) {
  // An accepted path gives the empty string, so callers append the note unconditionally.
  return problem ? "  (a launcher refuses this path: " + describe(*problem) + ")" : "";
}

void list_json(const std::string& input, const ArchiveCheck& check, std::ostream& out) {
  JsonWriter json(out);
  json.begin_object().key("file").text(input).key("records").begin_array();
  std::uint64_t packed = 0, unpacked = 0;
  for (std::size_t i = 0; i < check.index.entries.size(); ++i) {
    const FileEntry& entry = check.index.entries[i];
    const StreamCheck& stream = check.streams[i];
    json.begin_object().path("path", entry.path_bytes).key("compressed_size").number(entry.data.size());
    json.key("unpacked_size");
    stream.status == StreamCheck::Status::ok ? json.number(stream.size) : json.null();
    const std::optional<PathProblem> problem = archive_path_problem(entry.path);
    json.key("md5").text(shown(entry.md5)).key("refused").text_or_null(problem ? std::optional(describe(*problem)) : std::nullopt);
    json.end_object();
    packed += entry.data.size();
    unpacked += stream.size;
  }
  const std::optional<PathProblem> problem = launch_path_problem(check.index.launch_path);
  json.end_array()
      .path("launch_path", check.index.launch_path_bytes)
      .key("launch_path_refused").text_or_null(problem ? std::optional(describe(*problem)) : std::nullopt)
      .key("files").number(check.index.entries.size())
      .key("compressed_bytes").number(packed)
      .key("unpacked_bytes").number(unpacked)
      .end_object();
}

// Returns 0 for whatever it manages to list: an undecodable stream or a refused path is shown in
// its row and does not change the exit status. Turning a fault into status 1 is left to `verify`.
int run(const ParsedArgs& args, const CommandIo& io) {
  const ReadingOptions options = reading_options(args);
  const std::string& input = args.operands[0];
  std::ostream& out = io.out;
  // The index in `check` views these bytes, so `file` must stay alive and unchanged until the last
  // line is printed.
  std::vector<std::uint8_t> file = read_file(platform::path_of(input));
  ArchiveCheck check = check_named_archive(archive_in_named_file(file, input), input, options.jobs);
  if (options.json) {
    list_json(input, check, out);
    return 0;
  }
  // setw holds for one field only, while left and right stay in force, hence the switch back to
  // right after the md5 column. 32 is the length of an MD5 in hex; with 12 + 14 + 2 + 32 + 2
  // characters before it, the path starts after column 62 in the heading and in each row whose
  // fields fit their widths.
  out << std::setw(12) << "compressed" << std::setw(14) << "unpacked"
      << "  " << std::left << std::setw(32) << "md5"
      << "  path\n"
      << std::right;
  std::uint64_t packed = 0, unpacked = 0;
  for (std::size_t i = 0; i < check.index.entries.size(); ++i) {
    const FileEntry& entry = check.index.entries[i];
    const StreamCheck& stream = check.streams[i];
    bool ok = stream.status == StreamCheck::Status::ok;
    out << std::setw(12) << entry.data.size() << std::setw(14) << (ok ? std::to_string(stream.size) : "?")
        << "  " << std::left << std::setw(32) << shown(entry.md5) << std::right << "  " << shown_path(entry.path)
        << refusal_note(archive_path_problem(entry.path)) << '\n';
    packed += entry.data.size();
    unpacked += stream.size;
  }
  out << "launch path: " << shown_path(check.index.launch_path)
      << refusal_note(launch_path_problem(check.index.launch_path)) << '\n'
      << check.index.entries.size() << " files, " << packed << " bytes compressed, " << unpacked
      << " bytes unpacked\n";
  return 0;
}

}  // namespace

const CommandSpec& list_command() {
  static const CommandSpec command{
      .name = "list",
      .synopsis = "list FILE [--jobs N] [--json]",
      .summary = "prints each record of FILE (compressed and unpacked size, digest,\n"
                 "path) and the launch path.",
      .description = "Prints each record of FILE (compressed and unpacked size, digest, path) and\n"
                     "the launch path; a path a launcher refuses is shown escaped, with the\n"
                     "reason. FILE is an archive or a built launcher (its .cvarch section is read).\n",
      .options = {JOBS_OPTION,
                  {"--json", "", "", "one JSON object instead (docs/reference.md gives its fields)"}},
      .operands = {"FILE"},
      .required_operands = 1,
      .help_column = 13,
      .run = run,
  };
  return command;
}

}  // namespace corvanta::pack
