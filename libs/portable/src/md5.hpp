// MD5 (RFC 1321) with the digest as 32 lower-case hexadecimal digits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvanta {

class Md5 {
 public:
  Md5();
  void update(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, 16> finish();

 private:
  void process_blocks(const std::uint8_t* blocks, std::size_t count);

  std::uint32_t state_[4];
  std::uint64_t length_ = 0;
  std::uint8_t pending_[64];
  std::size_t pending_size_ = 0;
};

using Md5Text = std::array<char, 32>;

// A digest as 32 lower-case hexadecimal digits, high nibble first.
Md5Text to_hex(const std::array<std::uint8_t, 16>& digest);

Md5Text md5_hex(std::span<const std::uint8_t> bytes);

inline std::string_view as_string_view(const Md5Text& text) { return {text.data(), text.size()}; }

}  // namespace corvanta
