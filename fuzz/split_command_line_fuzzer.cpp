// split_command_line on any UTF-16 text (a command line the launcher could be
// started with). Beyond not crashing: the words hold no more than the text
// did, the program word never keeps a quote, a text without quotes splits on
// blanks alone, and writing the words out again splits back to the same
// words.
#include <cstdint>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "reference.hpp"

namespace {

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

// A command line without any quote: the program word runs to the first
// blank, and then every run of non-blanks is one word, backslashes and all.
std::vector<std::u16string> split_on_blanks(std::u16string_view text) {
  std::vector<std::u16string> words;
  std::size_t i = 0;
  while (i < text.size() && !is_blank(text[i])) ++i;
  words.emplace_back(text.substr(0, i));
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  const std::u16string text = fuzz::units_from_bytes(data, size);
  const std::vector<std::u16string> words = split_command_line(text);
  if (text.empty()) {
    fuzz::check(words.empty(), "an empty command line gave words");
    return 0;
  }
  fuzz::check(!words.empty(), "a command line gave no program word");
  fuzz::check(words[0].find(u'"') == std::u16string::npos, "the program word kept a quote");

  std::size_t total = 0;
  for (const std::u16string& word : words) total += word.size();
  fuzz::check(total <= text.size(), "the words hold more than the command line");

  if (text.find(u'"') == std::u16string::npos)
    fuzz::check(words == split_on_blanks(text), "a command line without quotes split other than on blanks");

  const std::vector<std::u16string> arguments(words.begin() + 1, words.end());
  fuzz::check(split_command_line(build_command_line(words[0], arguments)) == words,
              "writing the words out again did not split back to them");
  return 0;
}
