#include "run_options.hpp"

#include <algorithm>

#include "command_line.hpp"
#include "escape.hpp"
#include "fatal.hpp"
#include "text.hpp"

namespace corvanta {
namespace {

// Whether `text`, lower-cased, ends with the lower-case ASCII `suffix`.
// Lower-casing ASCII letters only gives the same answer as the full default
// Unicode mapping: apart from U+212A KELVIN SIGN (to "k", in neither suffix)
// every non-ASCII character lower-cases to a text ending in a non-ASCII
// character (U+0130 to "i" U+0307), so only ASCII can end in the suffix.
bool ends_with_lowered(std::u16string_view text, std::u16string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(),
                    [](char16_t s, char16_t t) { return s == (t >= u'A' && t <= u'Z' ? t - u'A' + u'a' : t); });
}

// Before anything outside the process has happened; the report has no place.
[[noreturn]] void refuse_word(std::u16string_view word) {
  std::string message(UNEXPECTED_ERROR_RESULT);
  message += ": argument is not valid Unicode: ";
  message += escape_quoted(word);
  fatal_error(message, nullptr, nullptr);
}

}  // namespace

RunOptions run_options_from(std::u16string_view command_line, std::u16string_view own_path) {
  std::vector<std::u16string> words = split_command_line(command_line);
  if (words.empty()) words.emplace_back(own_path);  // only an empty line has no words
  for (const std::u16string& word : words)
    if (!is_well_formed_utf16(word)) refuse_word(word);

  RunOptions options;
  options.program_path = std::move(words.front());
  words.erase(words.begin());
  options.extra_args = std::move(words);
  if (options.extra_args.empty()) {
    options.install_mode = ends_with_lowered(options.program_path, INSTALL_SUFFIX);
    options.quick_support_mode = ends_with_lowered(options.program_path, QUICK_SUPPORT_SUFFIX);
  }
  return options;
}

void resolve_silent_install(RunOptions& options) {
  const auto& args = options.extra_args;
  options.silent_install =
      options.install_mode || std::find(args.begin(), args.end(), SILENT_INSTALL_ARG) != args.end();
}

std::vector<std::u16string> choose_child_args(RunOptions options) {
  if (options.install_mode) return {u"--install"};
  if (options.quick_support_mode) return {u"--quick_support"};
  return std::move(options.extra_args);
}

}  // namespace corvanta
