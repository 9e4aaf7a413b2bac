// The archive linked into each launcher by its archive object (an assembler
// file that includes the archive's bytes in the read-only section .cvarch).
#pragma once

#include <cstdint>

#include "bin_reader.hpp"

extern "C" const std::uint8_t ARCHIVE_BYTES[];
extern "C" const std::uint64_t ARCHIVE_LENGTH;

namespace corvanta {
inline ByteView archive_bytes() { return {ARCHIVE_BYTES, static_cast<std::size_t>(ARCHIVE_LENGTH)}; }
}  // namespace corvanta
