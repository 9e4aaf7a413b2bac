#include "run_options.hpp"

#include <algorithm>

namespace corvanta {
namespace {

// Whether `text`, lower-cased, ends with the lower-case ASCII `suffix`.
// Lower-casing ASCII letters only gives the same answer as the full default
// Unicode mapping: apart from U+212A KELVIN SIGN (to "k", in neither suffix)
// every non-ASCII character lower-cases to a text ending in a non-ASCII
// character (U+0130 to "i" U+0307), so only ASCII can end in the suffix.
bool ends_with_lowered(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(), [](char s, char t) {
    return s == (t >= 'A' && t <= 'Z' ? t - 'A' + 'a' : t);
  });
}

}  // namespace

RunOptions make_run_options(std::vector<std::string> words) {
  RunOptions options;
  if (words.empty()) return options;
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

}  // namespace corvanta
