// Fields of a fixed byte order, as the formats the launcher and the packer
// share store them. Little-endian: PE headers, the archive section's length
// field, icons, the version block, the packer's cache entries, MD5's words.
// Big-endian: the archive's record lengths and PNG's chunks.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

inline std::uint64_t load_be(std::span<const std::uint8_t> bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = value << 8 | bytes[at + i];
  return value;
}

// The four bytes at `p`, for loops too hot for a bounds-checked span:
// memcpy compiles to one unaligned move on x86.
inline std::uint32_t load_le32(const std::uint8_t* p) {
  std::uint32_t value;
  std::memcpy(&value, p, 4);
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
  return value;
}

// The low `width` bytes of `value` at `bytes[at]`.
inline void store_le(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void store_be(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

// The low `width` bytes of `value`, appended.
inline void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline void append_be(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace corvanta
