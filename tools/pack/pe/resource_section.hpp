// The resource section (.rsrc) of a launcher, written without a resource
// compiler: the directory tree (type, then id, then language) and the data,
// laid out as the mingw linker lays out what windres compiles: every
// directory first, each type's id table followed by its language tables,
// then the data entries, then the data, each piece 8-aligned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "byte_view.hpp"
#include "icon_file.hpp"

namespace corvanta::pack {

inline constexpr std::uint16_t RT_ICON = 3;
inline constexpr std::uint16_t RT_GROUP_ICON = 14;
inline constexpr std::uint16_t RT_VERSION = 16;
inline constexpr std::uint16_t RT_MANIFEST = 24;
// LANG_ENGLISH, SUBLANG_ENGLISH_US: the resource compiler's default.
inline constexpr std::uint16_t LANGUAGE_EN_US = 0x409;

struct Resource {
  std::uint16_t type = 0;
  std::uint16_t id = 0;
  std::uint16_t language = LANGUAGE_EN_US;
  std::vector<std::uint8_t> data;
};

// The section's bytes for a section placed at `section_rva` (data entries
// hold addresses relative to the image, not to the section). Entries are
// sorted by type, id and language; a repeated (type, id, language) throws
// PackError, as does a section that would reach 2 GiB (naming the resource
// that takes it there).
std::vector<std::uint8_t> resource_section(std::vector<Resource> resources, std::uint32_t section_rva);

// RT_ICON resources with ids first_id, first_id + 1, ... and the RT_GROUP_ICON
// `group_id` that lists them, as windres makes them from `1 ICON "file.ico"`:
// the group repeats each directory entry with reserved 0 and planes 1 where
// the file says 0.
std::vector<Resource> icon_resources(const std::vector<IconImage>& images, std::uint16_t group_id,
                                     std::uint16_t first_id);

}  // namespace corvanta::pack

namespace corvanta::pack {

// The data of resource `type`/`id` (its first language) in the bytes of a
// resource section placed at `section_rva`; nothing when there is none.
// Throws PackError for a directory or data entry that points outside the
// section.
std::optional<ByteView> find_resource(ByteView section, std::uint32_t section_rva, std::uint16_t type,
                                      std::uint16_t id);

}  // namespace corvanta::pack
