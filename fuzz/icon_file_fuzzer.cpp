// read_icon_file on any bytes, then the resource section a launcher gets
// from the icon. What it accepts must be the file's own images: each as the
// directory lists it, in file order, byte for byte. The section is then
// walked as the loader walks it (type, id, language, data entry, the data at
// its address): RT_ICON i + 1 holds image i byte for byte, and RT_GROUP_ICON
// 1 lists every image with its id, size and the entry's fields. A refusal
// is a PackError naming the file.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "icon_file.hpp"
#include "loader_view.hpp"
#include "pack_error.hpp"
#include "resource_section.hpp"

namespace {

using fuzz::check;
using fuzz::little_endian;
using Bytes = std::span<const std::uint8_t>;

constexpr std::uint32_t SECTION_RVA = 0x5000;

// The entry of `id` in the directory at `at`, as the loader looks it up:
// the offset its entry gives, with the subdirectory bit.
std::optional<std::uint64_t> lookup(Bytes section, std::uint64_t at, std::uint64_t id) {
  check(at + 16 <= section.size(), "a resource directory past the section's end");
  const std::uint64_t named = little_endian(section, at + 12, 2), ids = little_endian(section, at + 14, 2);
  for (std::uint64_t i = named; i < named + ids; ++i) {
    const std::uint64_t entry = at + 16 + 8 * i;
    check(entry + 8 <= section.size(), "a resource directory entry past the section's end");
    if (little_endian(section, entry, 4) == id) return little_endian(section, entry + 4, 4);
  }
  return std::nullopt;
}

// The bytes of resource (type, id), in its one language, through the tree.
Bytes resource(Bytes section, std::uint64_t type, std::uint64_t id) {
  std::optional<std::uint64_t> by_type = lookup(section, 0, type);
  check(by_type && (*by_type & 0x80000000), "no subdirectory for a resource type");
  std::optional<std::uint64_t> by_id = lookup(section, *by_type & 0x7FFFFFFF, id);
  check(by_id && (*by_id & 0x80000000), "no subdirectory for a resource id");
  std::optional<std::uint64_t> leaf = lookup(section, *by_id & 0x7FFFFFFF, corvanta::pack::LANGUAGE_EN_US);
  check(leaf && !(*leaf & 0x80000000), "no data entry for a resource");
  check(*leaf + 16 <= section.size(), "a data entry past the section's end");
  const std::uint64_t rva = little_endian(section, *leaf, 4), size = little_endian(section, *leaf + 4, 4);
  check(rva >= SECTION_RVA && rva - SECTION_RVA + size <= section.size(), "resource data outside the section");
  return section.subspan(rva - SECTION_RVA, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes ico(data, size);
  std::vector<corvanta::pack::IconImage> images;
  try {
    images = corvanta::pack::read_icon_file(ico, "fuzz.ico");
  } catch (const corvanta::pack::PackError& error) {
    check(std::string(error.what()).starts_with("fuzz.ico: not an icon file: "), "a refusal that names no file");
    return 0;
  }
  // The directory as the format gives it.
  check(size >= 6 && little_endian(ico, 0, 4) == 0x00010000, "an icon accepted without its header");
  const std::uint64_t count = little_endian(ico, 4, 2);
  check(count > 0 && images.size() == count, "not one image per directory entry");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t entry = 6 + 16 * i;
    const std::uint64_t bytes = little_endian(ico, entry + 8, 4), offset = little_endian(ico, entry + 12, 4);
    check(offset + bytes <= size, "an image accepted past the file's end");
    const corvanta::pack::IconImage& image = images[i];
    check(image.width == ico[entry] && image.height == ico[entry + 1] && image.colors == ico[entry + 2] &&
              image.reserved == ico[entry + 3] && image.planes == little_endian(ico, entry + 4, 2) &&
              image.bit_count == little_endian(ico, entry + 6, 2),
          "an image's fields differ from its directory entry");
    check(std::ranges::equal(image.data, ico.subspan(offset, bytes)), "an image differs from the file's bytes");
    ranges.push_back({offset, offset + bytes});
  }
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i)
    check(ranges[i - 1].second <= ranges[i].first, "two images accepted that share bytes");

  const std::vector<std::uint8_t> section =
      corvanta::pack::resource_section(corvanta::pack::icon_resources(images, 1, 1), SECTION_RVA);
  const Bytes group = resource(section, corvanta::pack::RT_GROUP_ICON, 1);
  check(group.size() == 6 + 14 * count && little_endian(group, 0, 2) == 0 && little_endian(group, 2, 2) == 1 &&
            little_endian(group, 4, 2) == count,
        "the group icon's header is not that of the icon");
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t entry = 6 + 16 * i, listed = 6 + 14 * i;
    check(std::ranges::equal(group.subspan(listed, 3), ico.subspan(entry, 3)) && group[listed + 3] == 0,
          "the group lists other sizes or colours than the icon");
    const std::uint64_t planes = little_endian(ico, entry + 4, 2);
    check(little_endian(group, listed + 4, 2) == (planes ? planes : 1) &&
              little_endian(group, listed + 6, 2) == little_endian(ico, entry + 6, 2) &&
              little_endian(group, listed + 8, 4) == little_endian(ico, entry + 8, 4) &&
              little_endian(group, listed + 12, 2) == i + 1,
          "the group lists another planes, depth, size or id than the icon's entry");
    const Bytes icon = resource(section, corvanta::pack::RT_ICON, i + 1);
    check(std::ranges::equal(icon, images[i].data), "an RT_ICON differs from its image");
  }
  return 0;
}
