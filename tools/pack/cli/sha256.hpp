// SHA-256 (FIPS 180-4) of a file's bytes, for the build record: the same in
// both builds, with no system library.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace corvanta::pack {

// The digest of `bytes` in lower-case hex, as sha256sum prints it.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace corvanta::pack
