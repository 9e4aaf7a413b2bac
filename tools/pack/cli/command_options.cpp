#include "command_options.hpp"

#include <charconv>
#include <exception>
#include <string_view>
#include <utility>
#include <new>

#include "pack_error.hpp"

namespace corvanta::pack {

bool OptionCursor::next() {
  if (next_ >= args_.size()) return false;
  arg_ = args_[next_++];
  attached_.reset();
  if (std::size_t eq = arg_.find('='); arg_.starts_with("--") && eq != std::string::npos) {
    attached_ = arg_.substr(eq + 1);
    arg_.resize(eq);
  }
  return true;
}

std::string OptionCursor::value() {
  if (attached_) return *attached_;
  if (next_ >= args_.size()) throw UsageError{arg_ + ": needs a value"};
  return args_[next_++];
}

int whole_number(const std::string& option, const std::string& value) {
  int number = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size())
    throw UsageError{option + " " + value + ": not a whole number"};
  return number;
}

unsigned job_count(const std::string& option, const std::string& value) {
  int jobs = whole_number(option, value);
  if (jobs < 1) throw UsageError{option + " " + value + ": at least one job is needed"};
  return static_cast<unsigned>(jobs);
}

std::uint64_t byte_size(const std::string& option, const std::string& value) {
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  const std::string_view unit(end, value.data() + value.size());
  int shift = -1;
  if (error == std::errc() && end != value.data()) {
    if (unit.empty()) shift = 0;
    for (auto [name, bits] : {std::pair{"K", 10}, {"M", 20}, {"G", 30}})
      if (unit == name || unit == std::string(name) + "iB") shift = bits;
  }
  if (shift < 0)
    throw UsageError{option + " " + value + ": not a size (bytes, or a whole number and K, M or G: 16M, 16MiB)"};
  if (number > (UINT64_MAX >> shift)) throw UsageError{option + " " + value + ": too large"};
  return number << shift;
}

int run_reporting_failures(std::ostream& err, const std::function<int()>& body, int failure_status) {
  try {
    return body();
  } catch (const PackError& error) {
    err << "corvanta-pack: " << error.what() << '\n';
  } catch (const std::bad_alloc&) {
    err << "corvanta-pack: out of memory\n";
  } catch (const std::exception& error) {
    err << "corvanta-pack: " << error.what() << '\n';
  }
  return failure_status;
}

}  // namespace corvanta::pack
