// How a command is declared and run: its operands and options in one table,
// from which its parsing, its --help and its line in the tool's help all
// come; "--name=value" and "--name value" read alike; whole numbers, job
// counts and sizes; and one way to answer --help, a usage error (exit 2)
// and a refusal or failure (the command's failure status).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::pack {

// A command line the command cannot take; the caller adds where to look.
struct UsageError {
  std::string text;
};

// Walks a command's arguments after its name (`args[0]`).
class OptionCursor {
 public:
  explicit OptionCursor(const std::vector<std::string>& args) : args_(args) {}
  // Moves to the next argument; false after the last.
  bool next();
  // The argument; the option's name alone when it came as "--name=value".
  const std::string& arg() const { return arg_; }
  // The option's value: what follows '=', else the next argument.
  std::string value();
  // True when the argument came as "--name=value".
  bool has_attached_value() const { return attached_.has_value(); }

 private:
  const std::vector<std::string>& args_;
  std::size_t next_ = 1;
  std::string arg_;
  std::optional<std::string> attached_;
};

// `value` as a whole number, or a UsageError naming `option`.
int whole_number(const std::string& option, const std::string& value);
// `value` as a number of threads, at least one (run_parallel starts no more
// than the cores).
unsigned job_count(const std::string& option, const std::string& value);
// `value` as a number of bytes: digits, then nothing or K, M, G (binary
// multiples, also written KiB, MiB, GiB).
std::uint64_t byte_size(const std::string& option, const std::string& value);

// Runs `check`, a check of values given on the command line, and turns the
// PackError it throws into a UsageError (exit status 2): a value refused
// before any work is a usage error whichever unit words the refusal.
void refuse_as_usage(const std::function<void()>& check);

// One option of a command's table. An entry without a name is a heading
// in the help, its text the heading.
struct OptionSpec {
  std::string_view name;   // "--jobs"
  std::string_view alias;  // "-o", or empty
  std::string_view value;  // what the value is called ("N"); empty for a flag
  std::string_view help;   // its lines in the help, joined by '\n'
};

// An option as given on the command line, under its table name.
struct GivenOption {
  std::string_view name;
  std::string value;  // empty for a flag
};

// A command line checked against the command's table: operands and options
// in the order given.
struct ParsedArgs {
  std::vector<std::string> operands;
  std::vector<GivenOption> options;
};

// What a command's run sees besides its arguments.
struct CommandIo {
  std::ostream& out;
  std::ostream& err;
  bool err_is_terminal;
};

struct CommandSpec {
  std::string_view name;
  std::string_view synopsis;     // after "corvanta-pack ", on one line
  std::string_view summary;      // its paragraph in the tool's help, without the name
  std::string_view description;  // its own help, between the usage line and the options
  std::vector<OptionSpec> options;
  std::vector<std::string_view> operands;  // their names, in order
  std::size_t required_operands;           // the first ones, which must be given
  std::size_t help_column;                 // where option texts start in its help
  int failure_status = 1;                  // diff's is 2: its 1 says "it would change"
  // Words for an option the command does not take but that a user may try
  // (a password on the command line), or nothing: "unknown option" then.
  std::string (*refuse_option)(std::string_view arg) = nullptr;
  // Turns the options into the command's settings (UsageError for what
  // the table cannot say: a missing -o, two options that exclude each
  // other) and does the work; PackError for a refusal or failure.
  int (*run)(const ParsedArgs& args, const CommandIo& io) = nullptr;
};

// What the commands that read archives take: --jobs, decoding threads, and
// --json.
struct ReadingOptions {
  unsigned jobs;
  bool json = false;
};
ReadingOptions reading_options(const ParsedArgs& args);
inline constexpr OptionSpec JOBS_OPTION{"--jobs", "", "N", "decoding threads (default and at most: every core)"};

// `args` (after the command's name, `args[0]`) against `spec`'s table: an
// unknown option, a flag given a value, an option without its value, a
// missing or extra operand are UsageErrors.
ParsedArgs parse_args(const CommandSpec& spec, const std::vector<std::string>& args);

// "usage: corvanta-pack SYNOPSIS", the description and the options.
std::string help_text(const CommandSpec& spec);

// The command's help when any argument asks for it; otherwise parses and
// runs it: a UsageError is one line and "(see corvanta-pack NAME --help)"
// with exit status 2, a refusal or failure one line with the command's
// failure status. Where --json is given, such a run also writes
// {"error": TEXT, "status": N} to standard output, and nothing else there.
int run_command(const CommandSpec& spec, const std::vector<std::string>& args, const CommandIo& io);

// Runs `body` and returns its status; a refusal or failure it throws is
// written to `err` as "corvanta-pack: <what>: <why>" (and its text to
// `*reported`, when given) and returns `failure_status`.
int run_reporting_failures(std::ostream& err, const std::function<int()>& body, int failure_status = 1,
                           std::string* reported = nullptr);

}  // namespace corvanta::pack
