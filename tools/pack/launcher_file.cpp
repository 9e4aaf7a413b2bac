/*
 * Walks the headers of a PE image down to its section table, picks the one archive section and
 * returns the bytes its length field covers; a file that starts with the archive tag is returned
 * whole. Each offset comes from a field read earlier, so every read is checked against the file
 * size first.
 */
#include "launcher_file.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "pack_error.hpp"

namespace corvanta::pack {

namespace {

// Goes from the highest byte down, so the bytes 10 01 give 0x0110. Offsets here are sums of fields
// of at most 32 bits, so the 64-bit bounds check cannot wrap.
std::uint64_t load_le(ByteView bytes, std::uint64_t offset, int width) {
  if (offset + width > bytes.size())
    throw PackError("not a valid PE file: headers run past the end of the file");
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[offset + i];
  return value;
}

constexpr std::uint64_t SECTION_HEADER_SIZE = 40;

}  // namespace

ByteView archive_in_file(ByteView file) {
  if (file.size() < 2 || file[0] != 'M' || file[1] != 'Z') {
    // A file that begins as an archive is read as one, and a damaged one
    // gets the launcher's own words; anything else is named for what it is not.
    if (std::string_view(reinterpret_cast<const char*>(file.data()), std::min(file.size(), ARCHIVE_TAG.size())) !=
        ARCHIVE_TAG)
      throw PackError("neither an archive nor a launcher: it begins neither with the archive tag \"" +
                      std::string(ARCHIVE_TAG) + "\" nor with the \"MZ\" of a Windows program");
    return file;
  }

  const std::uint64_t pe = load_le(file, 0x3C, 4);  // e_lfanew
  if (load_le(file, pe, 4) != 0x00004550) throw PackError("not a valid PE file: no \"PE\\0\\0\" signature");
  const std::uint64_t coff = pe + 4;
  const std::uint64_t section_count = load_le(file, coff + 2, 2);
  const std::uint64_t optional_size = load_le(file, coff + 16, 2);
  // The table follows the 20-byte COFF header and an optional header of the stated size: with pe
  // at 0x80 and a size of 0xF0 it starts at 0x84 + 0x14 + 0xF0 = 0x188.
  const std::uint64_t table = coff + 20 + optional_size;

  ByteView found;
  bool seen = false;
  for (std::uint64_t i = 0; i < section_count; ++i) {
    const std::uint64_t header = table + i * SECTION_HEADER_SIZE;
    // Must come before the memcmp, which checks no bounds itself.
    if (header + SECTION_HEADER_SIZE > file.size())
      throw PackError("not a valid PE file: the section table runs past the end of the file");
    // Names are 8 bytes, padded with NULs.
    if (std::memcmp(file.data() + header, ARCHIVE_SECTION, sizeof ARCHIVE_SECTION) != 0) continue;
    if (seen) throw PackError("not a valid launcher: more than one .cvarch section");
    // The loop runs on after a match, so that a second section is noticed.
    seen = true;

    const std::uint64_t virtual_size = load_le(file, header + 8, 4);
    const std::uint64_t raw_size = load_le(file, header + 16, 4);
    const std::uint64_t raw_offset = load_le(file, header + 20, 4);
    if (raw_offset + raw_size > file.size())
      throw PackError("not a valid launcher: the .cvarch section runs past the end of the file");
    // Only VirtualSize bytes are mapped when it is the smaller; the launcher
    // sees no more than that.
    const std::uint64_t usable = virtual_size != 0 && virtual_size < raw_size ? virtual_size : raw_size;
    // Must precede the length check: with fewer than 8 bytes, usable - 8 would wrap to a huge
    // number and let any length pass.
    if (usable < 8)
      throw PackError("not a valid launcher: the .cvarch section is too short for its length field");
    const std::uint64_t length = load_le(file, raw_offset, 8);
    if (length > usable - 8)
      throw PackError("not a valid launcher: the archive length in .cvarch (" + std::to_string(length) +
                      " bytes) exceeds the section (" + std::to_string(usable - 8) + " bytes)");
    // A view into `file`, not a copy, so the caller must keep those bytes alive.
    found = file.subspan(raw_offset + 8, length);
  }
  if (!seen) throw PackError("not a launcher: a PE file without a .cvarch section");
  return found;
}

}  // namespace corvanta::pack
