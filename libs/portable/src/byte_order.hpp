// Little-endian fields, as the formats the launcher and the packer share
// store them: PE headers, the archive section's length field, icons, the
// version block, the packer's cache entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvanta {

// The `width`-byte value at `bytes[at]`, which the caller has made sure
// lies inside `bytes`.
inline std::uint64_t load_le(std::span<const std::uint8_t> bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[at + i];
  return value;
}

// The low `width` bytes of `value` at `bytes[at]`.
inline void store_le(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The low `width` bytes of `value`, appended.
inline void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace corvanta
