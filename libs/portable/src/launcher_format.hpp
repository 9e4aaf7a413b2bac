// What a launcher file holds beyond the stub, written down once for the
// launcher, which reads it through its own section table in memory, and for
// the packer, which writes it and reads it back (corvanta-pack launcher,
// list, verify, extract, diff).
//
// `.cvarch` holds an ARCHIVE_LENGTH_BYTES little-endian length, then the
// archive (bin_reader.hpp: ARCHIVE_TAG, the records, ARCHIVE_TAG, the launch
// path). Exactly one such section; the launcher finds it by name.
//
// `.cvname`, when present, holds the install folder's name as UTF-16LE up to
// a terminating NUL unit (at most one such section). Without it the launcher
// installs into APP_FOLDER_NAME.
//
// `.cvstub` holds STUB_MARK, NUL included: the stub's build puts it there
// (stub.cpp) and every launcher keeps it, and it is how `corvanta-pack
// launcher` tells the stub from any other program. A section of its own, so
// the packer finds it through the section table; strip leaves it, being
// loaded data rather than a symbol.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "byte_order.hpp"

namespace corvanta {

inline constexpr char ARCHIVE_SECTION_NAME[] = ".cvarch";
inline constexpr char FOLDER_NAME_SECTION_NAME[] = ".cvname";
inline constexpr char STUB_MARK_SECTION_NAME[] = ".cvstub";
inline constexpr char STUB_MARK[] = "corvanta launcher stub";

inline constexpr std::size_t ARCHIVE_LENGTH_BYTES = 8;

// The install folder of a launcher without `.cvname`.
inline constexpr char16_t APP_FOLDER_NAME[] = u"corvanta";

// The largest archive a launcher takes, 16 MiB under 2 GiB: the loader maps
// the whole image, and no launcher past 2 GiB has been made to run.
inline constexpr std::uint64_t MAX_ARCHIVE_BYTES = 2130706432;

// The launcher's whole report on an archive or section it cannot take.
inline constexpr std::string_view INVALID_ARCHIVE_TEXT = "bin file is not valid!";

// The archive that the mapped bytes of a `.cvarch` section hold, or nothing
// when they are too short for the length field or the length runs past them.
inline std::optional<std::span<const std::uint8_t>> archive_in_section(std::span<const std::uint8_t> section) {
  if (section.size() < ARCHIVE_LENGTH_BYTES) return std::nullopt;
  const std::uint64_t length = load_le(section, 0, ARCHIVE_LENGTH_BYTES);
  if (length > section.size() - ARCHIVE_LENGTH_BYTES) return std::nullopt;
  return section.subspan(ARCHIVE_LENGTH_BYTES, static_cast<std::size_t>(length));
}

}  // namespace corvanta
