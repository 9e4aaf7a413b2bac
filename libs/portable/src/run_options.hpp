// The run's mode, chosen by the invoked name and the arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvanta {

inline constexpr std::string_view INSTALL_SUFFIX = "install.exe";
inline constexpr std::string_view QUICK_SUPPORT_SUFFIX = "qs.exe";
inline constexpr std::string_view SILENT_INSTALL_ARG = "--silent-install";

struct RunOptions {
  std::string program_path;
  std::vector<std::string> extra_args;
  bool install_mode = false;
  bool quick_support_mode = false;
  bool silent_install = false;  // set by resolve_silent_install
};

// The mode tests over already converted words (the first is the program
// path). `silent_install` stays false.
RunOptions make_run_options(std::vector<std::string> words);

// Reads the process's command line, splits and converts it, and makes the
// mode record. A word that is not valid Unicode is fatal. (Platform.)
RunOptions parse_run_options();

// Sets `silent_install` and changes nothing else.
void resolve_silent_install(RunOptions& options);

}  // namespace corvanta
