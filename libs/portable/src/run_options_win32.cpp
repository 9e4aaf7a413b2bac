// Reading the process's own command line into RunOptions.
#include "command_line.hpp"
#include "escape.hpp"
#include "fatal.hpp"
#include "run_options.hpp"
#include "text.hpp"
#include "win32.hpp"

namespace corvanta {

RunOptions parse_run_options() {
  const wchar_t* raw = GetCommandLineW();
  std::u16string_view command_line = raw ? from_wide(raw, lstrlenW(raw)) : std::u16string_view();
  std::vector<std::u16string> words = split_command_line(command_line);
  if (words.empty()) {
    // No command line at all: the launcher's own path, or an empty word.
    std::u16string own_path;
    (void)module_file_name(own_path);  // on failure the word stays empty
    words.push_back(std::move(own_path));
  }

  std::vector<std::string> converted;
  converted.reserve(words.size());
  for (const std::u16string& word : words) {
    std::optional<std::string> text = utf16_to_utf8(word);
    if (!text) {
      std::string message = "unexpected error result: argument is not valid Unicode: ";
      message += escape_quoted(word);
      fatal_error(message, nullptr, nullptr);
    }
    converted.push_back(std::move(*text));
  }
  return make_run_options(std::move(converted));
}

}  // namespace corvanta
