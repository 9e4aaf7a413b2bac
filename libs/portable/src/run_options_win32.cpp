// Feeding the process's own command line to run_options_from.
#include "run_options.hpp"
#include "win32.hpp"

namespace corvanta {

RunOptions parse_run_options() {
  const wchar_t* raw = GetCommandLineW();
  std::u16string_view command_line = raw ? from_wide(raw, lstrlenW(raw)) : std::u16string_view();
  // The own path is asked for only when there is no line to split.
  std::u16string own_path;
  if (command_line.empty()) (void)module_file_name(own_path);  // on failure it stays empty
  return run_options_from(command_line, own_path);
}

}  // namespace corvanta
