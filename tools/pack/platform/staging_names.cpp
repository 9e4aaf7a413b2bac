#include "staging_names.hpp"

#include <cstdio>

namespace corvanta::pack::platform::staging {

namespace {
constexpr std::size_t SUFFIX_DIGITS = 8;
}

std::string folder_name(unsigned random) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%08x", random);
  return std::string(PREFIX) + suffix;
}

bool is_folder_name(std::string_view name) {
  if (name.size() != PREFIX.size() + SUFFIX_DIGITS || !name.starts_with(PREFIX)) return false;
  for (char c : name.substr(PREFIX.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace corvanta::pack::platform::staging
