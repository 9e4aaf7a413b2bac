// The run's mode, chosen by the invoked name and the arguments, and the
// arguments the application is started with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvanta {

inline constexpr std::u16string_view INSTALL_SUFFIX = u"install.exe";
inline constexpr std::u16string_view QUICK_SUPPORT_SUFFIX = u"qs.exe";
inline constexpr std::u16string_view SILENT_INSTALL_ARG = u"--silent-install";

// The words stay UTF-16, as the system gives them and as the application is
// given them: the launcher only compares them with ASCII words, which gives
// the same answers in UTF-16 as in UTF-8. Each is valid Unicode (checked).
struct RunOptions {
  std::u16string program_path;
  std::vector<std::u16string> extra_args;
  bool install_mode = false;
  bool quick_support_mode = false;
  bool silent_install = false;  // set by resolve_silent_install
};

// The mode record of a command line as GetCommandLineW gives it (absent is
// empty). An empty line has one word, `own_path`: the launcher's own path as
// GetModuleFileNameW gives it, or empty when that is unknown. A word that
// holds an unpaired surrogate is fatal. `silent_install` stays false.
RunOptions run_options_from(std::u16string_view command_line, std::u16string_view own_path);

// Reads the process's command line, and its own path when the line is empty,
// into run_options_from. (Platform.)
RunOptions parse_run_options();

// Sets `silent_install` and changes nothing else.
void resolve_silent_install(RunOptions& options);

// The application's arguments: "--install", "--quick_support", or the
// launcher's further arguments as they came. Takes the options over, so the
// further arguments are handed on, not copied.
std::vector<std::u16string> choose_child_args(RunOptions options);

}  // namespace corvanta
