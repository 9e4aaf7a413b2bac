// Quoting then splitting gives the arguments back: a program path and a list
// of arguments derived from the bytes go through build_command_line, and
// split_command_line must return exactly them. The command line must also
// never hold "" inside quotes, which older C runtimes split differently.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "reference.hpp"

namespace {

// Code units that matter to the quoting, so that short inputs reach them
// often; other units come through as they are.
constexpr char16_t INTERESTING[] = {u'a', u' ', u'\t', u'"', u'\\', u'\\', u'x', u'\n',
                                    u'\0', 0xD800, 0xDC00, 0x3000};

std::u16string units(FuzzedDataProvider& input, std::size_t max_length) {
  std::u16string out;
  std::size_t length = input.ConsumeIntegralInRange<std::size_t>(0, max_length);
  for (std::size_t i = 0; i < length && input.remaining_bytes() > 0; ++i) {
    std::uint8_t b = input.ConsumeIntegral<std::uint8_t>();
    if (b < 0xF0) {
      out += INTERESTING[b % std::size(INTERESTING)];
    } else {
      out += input.ConsumeIntegral<char16_t>();
    }
  }
  return out;
}

// Walks the command line as the splitting rules do after the program word
// and fails on a quote that closes quoted text only to open it again.
void check_no_doubled_quote_inside_quotes(std::u16string_view line, std::size_t program_end) {
  bool quoted = false;
  for (std::size_t i = program_end; i < line.size(); ++i) {
    std::size_t backslashes = 0;
    while (i < line.size() && line[i] == u'\\') ++backslashes, ++i;
    if (i == line.size()) break;
    if (line[i] != u'"' || backslashes % 2 == 1) continue;  // not a delimiting quote
    fuzz::check(!(quoted && i + 1 < line.size() && line[i + 1] == u'"'), "\"\" inside quotes");
    quoted = !quoted;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // A path cannot hold a double quote, and the program word takes none.
  std::u16string program = units(input, 16);
  std::erase(program, u'"');
  std::vector<std::u16string> arguments;
  std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 8);
  for (std::size_t i = 0; i < count; ++i) arguments.push_back(units(input, 24));

  const std::u16string line = corvanta::build_command_line(program, arguments);
  check_no_doubled_quote_inside_quotes(line, program.size() + 2);

  std::vector<std::u16string> expected{program};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  fuzz::check(corvanta::split_command_line(line) == expected, "splitting did not give the arguments back");
  return 0;
}
