#include "command_options.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <exception>
#include <string_view>
#include <utility>
#include <new>
#include <sstream>

#include "json_output.hpp"
#include "pack_error.hpp"
#include "parallel.hpp"

namespace corvanta::pack {

bool OptionCursor::next() {
  if (next_ >= args_.size()) return false;
  arg_ = args_[next_++];
  // Without this reset, the value of an earlier "--name=value" would pass for the value of the
  // next option.
  attached_.reset();
  // The split is at the first '=' and for double-dash arguments only: "--jobs=4" gives "--jobs"
  // and "4", "--x=a=b" keeps "a=b", and "-o=x" stays whole.
  if (std::size_t eq = arg_.find('='); arg_.starts_with("--") && eq != std::string::npos) {
    attached_ = arg_.substr(eq + 1);
    arg_.resize(eq);
  }
  return true;
}

// Call this once per option: without an attached value it consumes the next argument, even one
// that starts with a dash.
std::string OptionCursor::value() {
  if (attached_) return *attached_;
  if (next_ >= args_.size()) throw UsageError{arg_ + ": needs a value"};
  return args_[next_++];
}

int whole_number(const std::string& option, const std::string& value) {
  int number = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  // The check on `end` refuses trailing text such as "4x"; a number too large for int sets
  // `error`.
  if (error != std::errc() || end != value.data() + value.size())
    throw UsageError{option + " " + value + ": not a whole number"};
  return number;
}

unsigned job_count(const std::string& option, const std::string& value) {
  // Any count past the cores runs on every core (run_parallel), however large.
  std::uint64_t jobs = 0;
  const char* digits = value.data() + (value.starts_with('-') ? 1 : 0);
  auto [end, error] = std::from_chars(digits, value.data() + value.size(), jobs);
  if (end == digits || end != value.data() + value.size() ||
      (error != std::errc() && error != std::errc::result_out_of_range))
    throw UsageError{option + " " + value + ": not a whole number"};
  if (error == std::errc::result_out_of_range) jobs = UINT64_MAX;  // from_chars leaves it as it was
  if (jobs == 0 || digits != value.data()) throw UsageError{option + " " + value + ": at least one job is needed"};
  return static_cast<unsigned>(std::min<std::uint64_t>(jobs, UINT_MAX));
}

std::uint64_t byte_size(const std::string& option, const std::string& value) {
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  const std::string_view unit(end, value.data() + value.size());
  int shift = -1;
  // For "16M" the number is 16, the unit "M" and the shift 20, which gives 16777216. A shift still
  // at -1 means no digits, too many digits or an unknown unit.
  if (error == std::errc() && end != value.data()) {
    if (unit.empty()) shift = 0;
    for (auto [name, bits] : {std::pair{"K", 10}, {"M", 20}, {"G", 30}})
      if (unit == name || unit == std::string(name) + "iB") shift = bits;
  }
  if (shift < 0)
    throw UsageError{option + " " + value + ": not a size (bytes, or a whole number and K, M or G: 16M, 16MiB)"};
  // Checked before shifting, which would drop the high bits silently: with G the largest number
  // taken is 17179869183.
  if (number > (UINT64_MAX >> shift)) throw UsageError{option + " " + value + ": too large"};
  return number << shift;
}

void refuse_as_usage(const std::function<void()>& check) {
  try {
    check();
  } catch (const PackError& error) {
    throw UsageError{error.what()};
  }
}

namespace {

const OptionSpec* find_option(const CommandSpec& spec, std::string_view arg) {
  for (const OptionSpec& option : spec.options)
    if (!option.name.empty() && (arg == option.name || (!option.alias.empty() && arg == option.alias)))
      return &option;
  return nullptr;
}

// Whether "--help" or "-h" stands where an option name may stand: the value
// of an option that takes one (`--description -h`) is that value, never a
// question. Words the table does not know are taken as flags here; parsing
// refuses them later.
bool asks_for_help(const CommandSpec& spec, const std::vector<std::string>& args) {
  for (OptionCursor cursor(args); cursor.next();) {
    const std::string& arg = cursor.arg();
    if (cursor.has_attached_value()) continue;
    if (arg == "--help" || arg == "-h") return true;
    const OptionSpec* option = find_option(spec, arg);
    if (option && !option->value.empty()) {
      try {
        cursor.value();
      } catch (const UsageError&) {
        return false;  // the value is missing: parsing says so
      }
    }
  }
  return false;
}

// Whether "--json" stands where an option name may stand, in a command
// that takes it: a failure is then told on standard output too.
bool asks_for_json(const CommandSpec& spec, const std::vector<std::string>& args) {
  if (!find_option(spec, "--json")) return false;
  for (OptionCursor cursor(args); cursor.next();) {
    const std::string& arg = cursor.arg();
    if (arg == "--json" && !cursor.has_attached_value()) return true;
    const OptionSpec* option = find_option(spec, arg);
    if (option && !option->value.empty() && !cursor.has_attached_value()) {
      try {
        cursor.value();
      } catch (const UsageError&) {
        return false;
      }
    }
  }
  return false;
}

}  // namespace

ReadingOptions reading_options(const ParsedArgs& args) {
  ReadingOptions options{default_jobs()};
  for (const GivenOption& option : args.options) {
    if (option.name == "--jobs") options.jobs = job_count("--jobs", option.value);
    if (option.name == "--json") options.json = true;
  }
  return options;
}

ParsedArgs parse_args(const CommandSpec& spec, const std::vector<std::string>& args) {
  ParsedArgs parsed;
  const std::string command(spec.name);
  for (OptionCursor cursor(args); cursor.next();) {
    const std::string& arg = cursor.arg();
    if (arg == "-" || !arg.starts_with("-")) {
      if (parsed.operands.size() == spec.operands.size()) {
        if (spec.operands.size() == 1)
          throw UsageError{"one " + std::string(spec.operands[0]) + " only, not also \"" + arg + "\""};
        std::string names;
        for (std::size_t i = 0; i < spec.operands.size(); ++i)
          names += (i == 0 ? "" : i + 1 == spec.operands.size() ? " and " : ", ") + std::string(spec.operands[i]);
        throw UsageError{command + ": " + names + " only, not also \"" + arg + "\""};
      }
      parsed.operands.push_back(arg);
      continue;
    }
    const OptionSpec* option = find_option(spec, arg);
    if (!option) {
      const std::string refusal = spec.refuse_option ? spec.refuse_option(arg) : std::string();
      throw UsageError{refusal.empty() ? "unknown option \"" + arg + "\" for " + command : refusal};
    }
    // A flag never reaches cursor.value(), so its attached text would be lost without a word.
    if (option->value.empty() && cursor.has_attached_value())
      throw UsageError{arg + " takes no value"};
    // The name is a view into the table, so `spec` must outlive the result.
    parsed.options.push_back({option->name, option->value.empty() ? std::string() : cursor.value()});
  }
  // Operands fill up in order, so their count is the index of the first missing one.
  if (parsed.operands.size() < spec.required_operands)
    throw UsageError{command + ": " + std::string(spec.operands[parsed.operands.size()]) + " is missing"};
  return parsed;
}

std::string help_text(const CommandSpec& spec) {
  std::ostringstream text;
  text << "usage: corvanta-pack " << spec.synopsis << "\n\n" << spec.description;
  const std::string indent(spec.help_column, ' ');
  bool first = true;
  for (const OptionSpec& option : spec.options) {
    if (option.name.empty()) {
      text << '\n' << option.help << '\n';
      continue;
    }
    if (first) text << '\n';
    first = false;
    std::string names = "  ";
    if (!option.alias.empty()) (names += option.alias) += ", ";
    names += option.name;
    if (!option.value.empty()) (names += ' ') += option.value;
    // With a help column of 13, "  --jobs N" is 10 characters and gets 3 spaces; names too long
    // for the column get two spaces and push their first help line right.
    names += names.size() + 2 <= spec.help_column ? std::string(spec.help_column - names.size(), ' ') : "  ";
    std::string_view help = option.help;
    for (std::size_t line = 0; !help.empty(); ++line) {
      const std::size_t end = std::min(help.find('\n'), help.size());
      text << (line == 0 ? names : indent) << help.substr(0, end) << '\n';
      help.remove_prefix(std::min(end + 1, help.size()));
    }
  }
  return text.str();
}

int run_command(const CommandSpec& spec, const std::vector<std::string>& args, const CommandIo& io) {
  if (asks_for_help(spec, args)) {
    io.out << help_text(spec);
    return 0;
  }
  const bool json = asks_for_json(spec, args);
  // With --json the document reaches standard output only when the run
  // succeeds; a failure puts one object there instead, never half a
  // document and then another.
  std::ostringstream document;
  const CommandIo run_io{json ? static_cast<std::ostream&>(document) : io.out, io.err, io.err_is_terminal};
  std::string failure;
  int status = 0;
  try {
    const ParsedArgs parsed = parse_args(spec, args);
    status = run_reporting_failures(io.err, [&] { return spec.run(parsed, run_io); }, spec.failure_status,
                                    &failure);
  } catch (const UsageError& error) {
    io.err << "corvanta-pack: " << error.text << " (see corvanta-pack " << spec.name << " --help)\n";
    failure = error.text;
    status = 2;
  }
  if (!json) return status;
  if (failure.empty()) {
    io.out << document.str();
  } else {
    JsonWriter(io.out).begin_object().key("error").text(failure).key("status").number(status).end_object();
  }
  return status;
}

int run_reporting_failures(std::ostream& err, const std::function<int()>& body, int failure_status,
                           std::string* reported) {
  std::string text;
  try {
    return body();
  } catch (const PackError& error) {
    text = error.what();
  } catch (const std::bad_alloc&) {
    text = "out of memory";
  } catch (const std::exception& error) {
    text = error.what();
  }
  err << "corvanta-pack: " << text << '\n';
  if (reported) *reported = text.empty() ? "failed" : text;
  return failure_status;
}

}  // namespace corvanta::pack
