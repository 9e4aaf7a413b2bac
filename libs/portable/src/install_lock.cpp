// The install lock's name, portable so that every host tests it.
#include "install_lock.hpp"

#include <array>
#include <cstdint>

#include "byte_order.hpp"
#include "md5.hpp"

namespace corvanta {

std::u16string install_lock_name(std::u16string_view folded_full_path) {
  // The code units' bytes through a small buffer: a path may be 32,767
  // units long, and nothing here needs to allocate for it.
  Md5 md5;
  std::array<std::uint8_t, 256> bytes;
  std::size_t filled = 0;
  for (char16_t unit : folded_full_path) {
    store_le(bytes, filled, unit, 2);
    filled += 2;
    if (filled == bytes.size()) {
      md5.update(bytes);
      filled = 0;
    }
  }
  md5.update(std::span<const std::uint8_t>(bytes.data(), filled));
  std::u16string name = u"Local\\corvanta-install-";
  for (char digit : to_hex(md5.finish())) name += static_cast<char16_t>(digit);
  return name;
}

}  // namespace corvanta
