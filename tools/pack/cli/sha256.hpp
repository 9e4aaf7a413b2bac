// SHA-256 of a file's bytes in hex, for the build record: the same in
// both builds, through the one portable SHA-256 (hmac_sha256.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace corvanta::pack {

// The digest of `bytes` in lower-case hex, as sha256sum prints it.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace corvanta::pack
