/*
 * Builds a resource section as one byte buffer and reads single resources back out of one. The
 * builder sorts its input first, because the grouping into types and ids, the table sizes and the
 * data order all rest on equal keys being adjacent. It then works in two passes: the first fixes
 * every offset, the second fills a zeroed buffer at those offsets. The icon code only produces
 * input for the builder. The reader walks the same three levels from the root and checks each
 * field against the section's end before loading it.
 */
#include "resource_section.hpp"

#include <algorithm>
#include <tuple>

#include "byte_order.hpp"
#include "pack_error.hpp"

namespace corvanta::pack {

namespace {

constexpr std::size_t DIRECTORY_SIZE = 16;   // IMAGE_RESOURCE_DIRECTORY
constexpr std::size_t ENTRY_SIZE = 8;        // IMAGE_RESOURCE_DIRECTORY_ENTRY
constexpr std::size_t DATA_ENTRY_SIZE = 16;  // IMAGE_RESOURCE_DATA_ENTRY
// Set in an entry's offset field when it leads to another directory, clear when it leads to a data
// entry.
constexpr std::uint32_t SUBDIRECTORY = 0x80000000;
// Keeps every offset below bit 31, so that or-ing in SUBDIRECTORY cannot alter it.
constexpr std::uint64_t SECTION_LIMIT = std::uint64_t{1} << 31;

// Rounds up to a multiple of 8: 93 becomes 96, 88 stays 88.
std::size_t align8(std::size_t value) { return (value + 7) & ~std::size_t{7}; }

// The ids below one directory level: [begin, end) ranges of `resources`
// sharing the key.
template <typename Key>
std::vector<std::pair<std::size_t, std::size_t>> runs(const std::vector<Resource>& resources,
                                                      std::size_t begin, std::size_t end, Key key) {
  // Only neighbours are compared, so the range must already be sorted by the key. Keys 3, 3, 14
  // give [0, 2) and [2, 3). No run is empty, which lets callers read its first resource for the
  // key.
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = begin; i < end;) {
    std::size_t j = i + 1;
    while (j < end && key(resources[j]) == key(resources[i])) ++j;
    out.push_back({i, j});
    i = j;
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> resource_section(std::vector<Resource> resources, std::uint32_t section_rva) {
  auto order = [](const Resource& r) { return std::tuple(r.type, r.id, r.language); };
  std::stable_sort(resources.begin(), resources.end(),
                   [&](const Resource& a, const Resource& b) { return order(a) < order(b); });
  // Sorting has made equal triples adjacent, so comparing neighbours finds every duplicate.
  for (std::size_t i = 1; i < resources.size(); ++i)
    if (order(resources[i]) == order(resources[i - 1]))
      throw PackError("two resources of type " + std::to_string(resources[i].type) + ", id " +
                      std::to_string(resources[i].id) + " and language " +
                      std::to_string(resources[i].language));

  auto by_type = runs(resources, 0, resources.size(), [](const Resource& r) { return r.type; });
  // First pass: where each directory goes.
  std::size_t size = DIRECTORY_SIZE + ENTRY_SIZE * by_type.size();
  // `ids` and `id_directories` run in parallel: the language table at id_directories[n] lists the
  // resources in the range ids[n].
  struct TypeLayout {
    std::size_t directory;
    std::vector<std::pair<std::size_t, std::size_t>> ids;
    std::vector<std::size_t> id_directories;
  };
  std::vector<TypeLayout> types;
  for (auto [begin, end] : by_type) {
    TypeLayout t;
    t.directory = size;
    t.ids = runs(resources, begin, end, [](const Resource& r) { return r.id; });
    // For a single resource the root takes bytes 0 to 23, the type's id table starts at 24, its
    // language table at 48 and the data entries at 72.
    size += DIRECTORY_SIZE + ENTRY_SIZE * t.ids.size();
    for (auto [id_begin, id_end] : t.ids) {
      t.id_directories.push_back(size);
      size += DIRECTORY_SIZE + ENTRY_SIZE * (id_end - id_begin);
    }
    types.push_back(std::move(t));
  }
  const std::size_t data_entries = size;
  std::size_t data = align8(data_entries + DATA_ENTRY_SIZE * resources.size());
  std::vector<std::size_t> data_at;
  for (const Resource& r : resources) {
    data_at.push_back(data);
    data = align8(data + r.data.size());
    // Checked after each resource, so the error names the one that crosses the limit.
    if (data >= SECTION_LIMIT)
      throw PackError("resource type " + std::to_string(r.type) + ", id " + std::to_string(r.id) + " (" +
                      std::to_string(r.data.size()) + " bytes) takes the resource section past 2 GiB");
  }
  // The last resource's data is not padded: 5 bytes at offset 88 end the section at 93, not 96.
  // Without resources, only the 16-byte root directory with no entries remains.
  const std::size_t end = resources.empty() ? data : data_at.back() + resources.back().data.size();

  // Second pass: the bytes.
  std::vector<std::uint8_t> out(end, 0);
  auto directory = [&](std::size_t at, std::size_t entries) {
    store_le(out, at + 14, entries, 2);  // NumberOfIdEntries; no named entries, no time stamp
  };
  directory(0, types.size());
  for (std::size_t t = 0; t < types.size(); ++t) {
    // All resources of a run share the type, so the first one supplies it.
    store_le(out, DIRECTORY_SIZE + ENTRY_SIZE * t, resources[types[t].ids.front().first].type, 4);
    store_le(out, DIRECTORY_SIZE + ENTRY_SIZE * t + 4, SUBDIRECTORY | types[t].directory, 4);
    directory(types[t].directory, types[t].ids.size());
    for (std::size_t n = 0; n < types[t].ids.size(); ++n) {
      auto [begin, stop] = types[t].ids[n];
      const std::size_t entry = types[t].directory + DIRECTORY_SIZE + ENTRY_SIZE * n;
      store_le(out, entry, resources[begin].id, 4);
      store_le(out, entry + 4, SUBDIRECTORY | types[t].id_directories[n], 4);
      directory(types[t].id_directories[n], stop - begin);
      for (std::size_t i = begin; i < stop; ++i) {
        const std::size_t language = types[t].id_directories[n] + DIRECTORY_SIZE + ENTRY_SIZE * (i - begin);
        store_le(out, language, resources[i].language, 4);
        // `i` indexes the whole sorted list, not this table, so it matches the order in which the
        // last loop writes the data entries.
        store_le(out, language + 4, data_entries + DATA_ENTRY_SIZE * i, 4);  // a leaf: the data entry
      }
    }
  }
  for (std::size_t i = 0; i < resources.size(); ++i) {
    const std::size_t entry = data_entries + DATA_ENTRY_SIZE * i;
    // The entry's last 8 bytes, code page and reserved, stay zero from the buffer's
    // initialisation.
    store_le(out, entry, section_rva + data_at[i], 4);  // relative to the image
    store_le(out, entry + 4, resources[i].data.size(), 4);
    std::copy(resources[i].data.begin(), resources[i].data.end(), out.begin() + data_at[i]);
  }
  return out;
}

std::vector<Resource> icon_resources(const std::vector<IconImage>& images, std::uint16_t group_id,
                                     std::uint16_t first_id) {
  // Ids run up to first_id + count - 1 and must fit 16 bits: a first_id of 0xFFFF leaves room for
  // one image. Zero is refused as an id.
  if (images.empty() || first_id == 0 || images.size() > 0x10000u - first_id)
    throw PackError("an icon group needs one to " + std::to_string(0x10000u - first_id) + " images");
  std::vector<Resource> out;
  Resource group{RT_GROUP_ICON, group_id, LANGUAGE_EN_US, {}};
  append_le(group.data, 0, 2);  // GRPICONDIR: reserved, type 1 (icon), count
  append_le(group.data, 1, 2);
  append_le(group.data, images.size(), 2);
  for (std::size_t i = 0; i < images.size(); ++i) {
    const IconImage& image = images[i];
    const auto id = static_cast<std::uint16_t>(first_id + i);
    // GRPICONDIRENTRY: the file's directory entry with the image's id in
    // place of its offset.
    group.data.insert(group.data.end(), {image.width, image.height, image.colors, 0});
    append_le(group.data, image.planes ? image.planes : 1, 2);
    append_le(group.data, image.bit_count, 2);
    append_le(group.data, image.data.size(), 4);
    // Two bytes where the icon file has a four-byte offset, so an entry here takes 14 bytes, not
    // 16.
    append_le(group.data, id, 2);
    out.push_back({RT_ICON, id, LANGUAGE_EN_US, image.data});
  }
  // The group can come last, although its data was filled alongside the images, since
  // resource_section sorts what it gets.
  out.push_back(std::move(group));
  return out;
}

}  // namespace corvanta::pack

namespace corvanta::pack {

namespace {

[[noreturn]] void damaged(const std::string& why) { throw PackError("the resource section is damaged: " + why); }

std::uint64_t field(ByteView section, std::uint64_t offset, int width) {
  // Offsets come from 32-bit fields plus small table positions, so this 64-bit sum cannot wrap.
  if (offset + width > section.size()) damaged("an entry lies past the section's end");
  return load_le(section, offset, width);
}

// The entry of `id` in the directory at `offset` (an id of 0 takes the
// first): its OffsetToData, or nothing.
std::optional<std::uint32_t> directory_entry(ByteView section, std::uint64_t offset, std::uint16_t id) {
  // Named entries precede the id entries in a directory, so the search starts behind them; a
  // directory with only named entries yields nothing.
  const std::uint64_t named = field(section, offset + 12, 2), ids = field(section, offset + 14, 2);
  for (std::uint64_t i = named; i < named + ids; ++i) {
    const std::uint64_t entry = offset + DIRECTORY_SIZE + ENTRY_SIZE * i;
    if (id == 0 || field(section, entry, 4) == id) return static_cast<std::uint32_t>(field(section, entry + 4, 4));
  }
  return std::nullopt;
}

}  // namespace

std::optional<ByteView> find_resource(ByteView section, std::uint32_t section_rva, std::uint16_t type,
                                      std::uint16_t id) {
  std::uint64_t offset = 0;
  // The cast on the last key gives all three one type, which the braced list needs.
  for (std::uint16_t key : {type, id, std::uint16_t{0}}) {  // type, id, then any language
    std::optional<std::uint32_t> next = directory_entry(section, offset, key);
    if (!next) return std::nullopt;
    const bool subdirectory = *next & SUBDIRECTORY;
    // The type and id steps must lead to a directory and the language step to a data entry. With
    // exactly three steps, offsets that point back into the tree cannot cause an endless walk.
    if (subdirectory != (key != 0)) damaged("the tree is not three levels deep (type, id, language)");
    offset = *next & ~SUBDIRECTORY;
  }
  const std::uint64_t rva = field(section, offset, 4), size = field(section, offset + 4, 4);
  // The first test keeps the unsigned subtraction from wrapping. With section_rva 0x5000, an rva
  // of 0x5058 and size 5 select bytes 88 to 92 of the section.
  if (rva < section_rva || rva - section_rva + size > section.size())
    damaged("the data of resource " + std::to_string(type) + "/" + std::to_string(id) + " lies outside the section");
  // The result refers to the bytes of `section`, which must outlive it.
  return section.subspan(rva - section_rva, size);
}

}  // namespace corvanta::pack
