#include "install_lock.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "md5.hpp"

namespace corvanta {

std::u16string install_lock_name(std::u16string_view folded_full_path) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(folded_full_path.size() * 2);
  for (char16_t unit : folded_full_path) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  Md5Text digest = md5_hex(bytes);
  std::u16string name = u"Local\\corvanta-install-";
  name.append(digest.begin(), digest.end());
  return name;
}

}  // namespace corvanta
