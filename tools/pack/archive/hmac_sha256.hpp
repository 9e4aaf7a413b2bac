// HMAC-SHA256 (RFC 2104 over FIPS 180-4), the tag of the entries the remote
// cache holds. One portable implementation, so both builds of the packer
// tag alike and need no crypto library for it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace corvanta::pack {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  void update(std::span<const std::uint8_t> bytes);
  Sha256Digest finish();

 private:
  void block(const std::uint8_t* data);
  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> pending_{};
  std::size_t pending_bytes_ = 0;
  std::uint64_t total_bytes_ = 0;
};

// The MAC of the pieces, joined, under `key` (any length).
class HmacSha256 {
 public:
  explicit HmacSha256(std::span<const std::uint8_t> key);
  void update(std::span<const std::uint8_t> bytes) { inner_.update(bytes); }
  Sha256Digest finish();

 private:
  Sha256 inner_;
  std::array<std::uint8_t, 64> outer_pad_{};
};

// Compares two digests in time that does not depend on where they differ.
bool same_digest(const Sha256Digest& a, const Sha256Digest& b);

}  // namespace corvanta::pack
