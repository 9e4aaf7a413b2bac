/*
 * Checks a path lexically, one component at a time, and refuses it at the first unacceptable one.
 */
#include "archive_path.hpp"

namespace corvanta {

bool stays_inside(std::string_view path) {
  if (path.empty() || path.front() == '\\' || path.front() == '/') return false;
  while (true) {
    std::size_t end = path.find_first_of("\\/");
    std::string_view component = path.substr(0, end);
    if (component.find(':') != std::string_view::npos) return false;  // drive or stream
    // Doubled or trailing separators give empty components, which pass; "a/../b" is refused though
    // it resolves inside.
    if (component != "." && !component.empty() &&
        component.find_first_not_of(". ") == std::string_view::npos)
      return false;
    // Must precede the advance: npos + 1 wraps to 0 and would loop forever.
    if (end == std::string_view::npos) return true;
    path.remove_prefix(end + 1);
  }
}

}  // namespace corvanta
