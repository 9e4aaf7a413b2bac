// What the commands' option parsing shares: one usage error, "--name=value"
// and "--name value" read alike, whole numbers and job counts, and one way to
// report what a command's run refuses or fails at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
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

 private:
  const std::vector<std::string>& args_;
  std::size_t next_ = 1;
  std::string arg_;
  std::optional<std::string> attached_;
};

// `value` as a whole number, or a UsageError naming `option`.
int whole_number(const std::string& option, const std::string& value);
// `value` as a number of threads, at least one.
unsigned job_count(const std::string& option, const std::string& value);
// `value` as a number of bytes: digits, then nothing or K, M, G (binary
// multiples, also written KiB, MiB, GiB).
std::uint64_t byte_size(const std::string& option, const std::string& value);

// Runs `body` and returns its status; a refusal or failure it throws is
// written to `err` as "corvanta-pack: <what>: <why>" and returns
// `failure_status`.
int run_reporting_failures(std::ostream& err, const std::function<int()>& body, int failure_status = 1);

}  // namespace corvanta::pack
