// A read-only view of bytes: what every reader of the launcher's formats,
// the launcher's and the packer's alike, is handed.
#pragma once

#include <cstdint>
#include <span>

namespace corvanta {

using ByteView = std::span<const std::uint8_t>;

}  // namespace corvanta
