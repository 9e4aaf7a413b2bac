#include "sha256.hpp"

#include "hmac_sha256.hpp"

namespace corvanta::pack {

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 sha;
  sha.update(bytes);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : sha.finish()) out += {HEX[b >> 4], HEX[b & 15]};
  return out;
}

}  // namespace corvanta::pack
