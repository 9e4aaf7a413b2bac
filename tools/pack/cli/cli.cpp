#include "cli.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iomanip>
#include <new>
#include <optional>

#include "archive_check.hpp"
#include "archive_rules.hpp"
#include "archive_writer.hpp"
#include "command_options.hpp"
#include "compression_cache.hpp"
#include "diff_command.hpp"
#include "extract_command.hpp"
#include "input_file.hpp"
#include "info_command.hpp"
#include "json_output.hpp"
#include "launcher_command.hpp"
#include "embedded_archive.hpp"
#include "pack_error.hpp"
#include "platform.hpp"
#include "text.hpp"
#include "tree_scan.hpp"

namespace corvanta::pack {

namespace {

namespace fs = std::filesystem;

constexpr const char* USAGE = R"(usage:
  corvanta-pack --version
  corvanta-pack COMMAND --help
  corvanta-pack pack APP_DIR -o ARCHIVE [--launch PATH] [--quality Q] [--window W] [--jobs N]
                     [--cache DIR | --no-cache]
  corvanta-pack list FILE [--jobs N] [--json]
  corvanta-pack verify FILE [--jobs N] [--json]
  corvanta-pack info FILE [--json]
  corvanta-pack launcher (APP_DIR | --archive FILE) -o OUT.exe [options]
  corvanta-pack extract FILE DIR [--jobs N]
  corvanta-pack diff OLD NEW [--jobs N] [--json]

pack    writes the archive of APP_DIR: every file Brotli-compressed, with the
        MD5 of its content, each folder's files before its subfolders. It
        refuses (naming the file) what the archive or Windows cannot hold,
        decodes the result again before keeping it, and never leaves a
        partial ARCHIVE behind. Options: corvanta-pack pack --help.
list    prints each record of FILE (compressed and unpacked size, digest,
        path) and the launch path.
verify  decodes every stream of FILE and checks every digest; exits 1 at the
        first fault, naming it.
info    prints what the launcher FILE is: version block, install folder,
        execution level, archive, stub and signature.
FILE is an archive or a built launcher (its .cvarch section is read).
launcher writes a launcher from the prebuilt stub, with no compiler; its
        options: corvanta-pack launcher --help.
extract unpacks FILE into a new or empty DIR as a launcher installs it, after
        the checks of verify; DIR appears whole or not at all.
diff    prints what the next start of NEW's launcher does over an install of
        OLD: files rewritten, added, left on disk, and the bytes to write;
        exits 0 when it would change nothing, 1 when it would.
        More: corvanta-pack extract --help, corvanta-pack diff --help.
)";

constexpr const char* PACK_USAGE = R"(usage: corvanta-pack pack APP_DIR -o ARCHIVE [--launch PATH] [--quality Q] [--window W] [--jobs N]
                          [--part-size SIZE] [--cache DIR | --no-cache]

Writes the archive of APP_DIR: every file Brotli-compressed, with the MD5 of
its content, each folder's files before its subfolders. It refuses (naming
the file) what the archive or Windows cannot hold, decodes the result again
before keeping it, and never leaves a partial ARCHIVE behind.

  -o, --output ARCHIVE  the archive to write
  --launch PATH         the application's executable inside APP_DIR
                        (default .\corvanta.exe; '/' works too)
  --quality Q           Brotli quality 0..11 (default 11)
  --window W            Brotli window bits 10..24 (default 22)
  --jobs N              compressing threads (default: every core)
  --part-size SIZE      compress files longer than SIZE as parts of SIZE on
                        several threads, still one stream each (default 16M;
                        0: one thread per file). The archive is the same for
                        every --jobs.
  --cache DIR           keep compressed streams in DIR (default
                        $XDG_CACHE_HOME/corvanta or ~/.cache/corvanta;
                        on Windows %LOCALAPPDATA%\corvanta-pack\cache)
  --no-cache            neither read nor store compressed streams
)";

constexpr const char* LIST_USAGE = R"(usage: corvanta-pack list FILE [--jobs N] [--json]

Prints each record of FILE (compressed and unpacked size, digest, path) and
the launch path; a path a launcher refuses is shown escaped, with the
reason. FILE is an archive or a built launcher (its .cvarch section is read).

  --jobs N   decoding threads (default: every core)
  --json     one JSON object instead (the README gives its fields)
)";

constexpr const char* VERIFY_USAGE = R"(usage: corvanta-pack verify FILE [--jobs N] [--json]

Decodes every stream of FILE and checks every digest, and what a launcher
refuses; exits 1 at the first fault, naming it. FILE is an archive or a
built launcher (its .cvarch section is read).

  --jobs N   decoding threads (default: every core)
  --json     one JSON object on standard output, the fault in it too
)";

struct Options {
  std::string command;
  std::string input;
  std::optional<std::string> output;
  PackSettings settings;
  bool json = false;
};

Options parse(const std::vector<std::string>& args) {
  Options options;
  options.command = args.at(0);
  if (options.command != "pack" && options.command != "list" && options.command != "verify")
    throw UsageError{"unknown command \"" + options.command + "\""};
  bool have_input = false;
  bool cache_chosen = false;
  for (OptionCursor cursor(args); cursor.next();) {
    const std::string& arg = cursor.arg();
    auto take_value = [&] { return cursor.value(); };
    bool packing = options.command == "pack";
    if (packing && (arg == "-o" || arg == "--output")) {
      options.output = take_value();
    } else if (packing && arg == "--launch") {
      options.settings.launch_path = take_value();
    } else if (packing && arg == "--quality") {
      options.settings.quality = whole_number(arg, take_value());
    } else if (packing && arg == "--window") {
      options.settings.window = whole_number(arg, take_value());
    } else if (packing && arg == "--part-size") {
      options.settings.part_size = byte_size(arg, take_value());
    } else if (packing && (arg == "--cache" || arg == "--no-cache")) {
      options.settings.cache_dir = arg == "--cache" ? platform::path_of(take_value()) : fs::path();
      if (options.settings.cache_dir.empty() && arg == "--cache") throw UsageError{"--cache: needs a folder"};
      cache_chosen = true;
    } else if (arg == "--jobs") {
      options.settings.jobs = job_count(arg, take_value());
    } else if (!packing && arg == "--json") {
      options.json = true;
    } else if (arg.starts_with("-") && arg != "-") {
      throw UsageError{"unknown option \"" + arg + "\" for " + options.command};
    } else if (have_input) {
      throw UsageError{"one " + std::string(packing ? "APP_DIR" : "FILE") + " only, not also \"" + arg +
                       "\""};
    } else {
      options.input = arg;
      have_input = true;
    }
  }
  if (!have_input)
    throw UsageError{options.command + ": " + (options.command == "pack" ? "APP_DIR" : "FILE") +
                     " is missing"};
  if (options.command == "pack" && !options.output) throw UsageError{"pack: -o ARCHIVE is missing"};
  if (!cache_chosen) options.settings.cache_dir = default_cache_folder();
  return options;
}

int pack_command(const Options& options, std::ostream& err) {
  check_before_scan(options.settings, platform::path_of(*options.output));
  TreeScan scan = scan_tree(platform::path_of(options.input));
  for (const std::string& warning : scan.warnings) err << "corvanta-pack: warning: " << warning << '\n';
  PackSummary summary = write_archive(scan, options.settings, platform::path_of(*options.output));
  if (options.settings.progress)
    err << "corvanta-pack: " << *options.output << ": " << summary.files << " files, "
        << summary.content_bytes << " bytes packed into " << summary.archive_bytes << " bytes ("
        << summary.from_cache << " streams from the cache)\n";
  return 0;
}

std::string shown(ByteView text) { return decode_utf8_lossy(text); }

// The archive inside `file`; a damaged launcher is reported as FILE's fault.
ByteView archive_of(const std::vector<std::uint8_t>& file, const std::string& name) {
  try {
    return archive_in_file(file);
  } catch (const PackError& error) {
    throw PackError(name + ": " + error.what());
  }
}

// After a path in the listing: why a launcher refuses it, if it does.
std::string refusal_note(const std::optional<PathProblem>& problem) {
  return problem ? "  (a launcher refuses this path: " + describe(*problem) + ")" : "";
}

void list_json(const Options& options, const ArchiveCheck& check, std::ostream& out) {
  JsonWriter json(out);
  json.begin_object().key("file").text(options.input).key("records").begin_array();
  std::uint64_t packed = 0, unpacked = 0;
  for (std::size_t i = 0; i < check.index.entries.size(); ++i) {
    const FileEntry& entry = check.index.entries[i];
    const StreamCheck& stream = check.streams[i];
    json.begin_object().path("path", entry.path).key("compressed_size").number(entry.data.size());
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
      .path("launch_path", check.index.launch_path)
      .key("launch_path_refused").text_or_null(problem ? std::optional(describe(*problem)) : std::nullopt)
      .key("files").number(check.index.entries.size())
      .key("compressed_bytes").number(packed)
      .key("unpacked_bytes").number(unpacked)
      .end_object();
}

int list_command(const Options& options, std::ostream& out) {
  std::vector<std::uint8_t> file = read_file(platform::path_of(options.input));
  ArchiveCheck check = check_named_archive(archive_of(file, options.input), options.input, options.settings.jobs);
  if (options.json) {
    list_json(options, check, out);
    return 0;
  }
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

int verify_command(const Options& options, std::ostream& out, std::ostream& err) {
  std::vector<std::uint8_t> file = read_file(platform::path_of(options.input));
  ArchiveCheck check = check_named_archive(archive_of(file, options.input), options.input, options.settings.jobs);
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

}  // namespace

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            bool err_is_terminal) {
  if (!args.empty() && (args[0] == "--version" || args[0] == "-V")) {
    if (args.size() > 1) {
      err << "corvanta-pack: " << args[0] << " takes nothing more, not \"" << args[1]
          << "\" (see corvanta-pack --help)\n";
      return 2;
    }
    out << "corvanta-pack " << CORVANTA_VERSION << '\n';
    return 0;
  }
  if (!args.empty() && args[0].starts_with("-") && args[0] != "--help" && args[0] != "-h") {
    err << "corvanta-pack: unknown option \"" << args[0] << "\" (see corvanta-pack --help)\n";
    return 2;
  }
  // Options and help of its own.
  if (!args.empty() && args[0] == "launcher") return run_launcher_command(args, out, err, err_is_terminal);
  if (!args.empty() && args[0] == "extract") return run_extract_command(args, out, err);
  if (!args.empty() && args[0] == "diff") return run_diff_command(args, out, err);
  if (!args.empty() && args[0] == "info") return run_info_command(args, out, err);
  bool help = args.empty() ? false : args[0] == "help" || args[0] == "--help" || args[0] == "-h";
  if (help) {
    out << USAGE;
    return 0;
  }
  const bool known = !args.empty() && (args[0] == "pack" || args[0] == "list" || args[0] == "verify");
  if (known && std::any_of(args.begin() + 1, args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; })) {
    out << (args[0] == "pack" ? PACK_USAGE : args[0] == "list" ? LIST_USAGE : VERIFY_USAGE);
    return 0;
  }
  if (args.empty()) {
    err << USAGE;
    return 2;
  }
  Options options;
  try {
    options = parse(args);
    options.settings.progress = err_is_terminal;
  } catch (const UsageError& error) {
    err << "corvanta-pack: " << error.text << " (see corvanta-pack --help)\n";
    return 2;
  }
  return run_reporting_failures(err, [&] {
    if (options.command == "pack") return pack_command(options, err);
    if (options.command == "list") return list_command(options, out);
    return verify_command(options, out, err);
  });
}

}  // namespace corvanta::pack
