// The .ico reader on icons Windows shows: every bitmap depth, palettes
// shorter than full, bit-field masks, PNG images, images in any order in the
// file, and as many images and bytes as it takes; each comes out byte for
// byte with its directory entry.
#include <gtest/gtest.h>

#include "icon_file.hpp"
#include "icon_test_image.hpp"
#include "launcher_defaults.hpp"

namespace corvanta::pack::test {
namespace {

// A bitmap of `bits` per pixel with a palette of `colours` entries (and
// biClrUsed saying so), its rows and masks sized as Windows reads them.
Bytes bitmap_with_palette(std::int32_t side, std::uint16_t bits, std::uint32_t colours) {
  Bytes out = icon_bitmap(side, side, bits);
  const std::size_t full = bits <= 8 ? 4u << bits : 0;
  put_le(out, 32, colours, 4);
  out.erase(out.begin() + 40, out.begin() + 40 + full);
  const Bytes palette = random_bytes(4 * colours, colours);
  out.insert(out.begin() + 40, palette.begin(), palette.end());
  return out;
}

// BI_BITFIELDS: three 32-bit colour masks after the header.
Bytes bitfields_bitmap(std::int32_t side, std::uint16_t bits) {
  Bytes out = icon_bitmap(side, side, bits);
  put_le(out, 16, 3, 4);
  const Bytes masks = random_bytes(12, 3);
  out.insert(out.begin() + 40, masks.begin(), masks.end());
  return out;
}

TEST(IconFile, TakesTheIconsWindowsShowsByteForByte) {
  const ByteView built_in = default_icon();
  Bytes reversed = ico_file({{entry_fields(16, 16), icon_bitmap(16, 16, 32)}, {entry_fields(32, 32), png_image(32, 32)}});
  // The same images with the second placed first in the file.
  const std::size_t first = get_le(reversed, 6 + 12, 4), first_size = get_le(reversed, 6 + 8, 4);
  Bytes swapped(reversed.begin(), reversed.begin() + first);
  swapped.insert(swapped.end(), reversed.begin() + first + first_size, reversed.end());
  swapped.insert(swapped.end(), reversed.begin() + first, reversed.begin() + first + first_size);
  put_le(swapped, 6 + 16 + 12, first, 4);
  put_le(swapped, 6 + 12, swapped.size() - first_size, 4);
  const std::vector<std::pair<IconEntryFields, Bytes>> most(128, {entry_fields(16, 16, 1), icon_bitmap(16, 16, 1)});
  Bytes largest = ico_file({{entry_fields(0, 0), png_image(256, 256, 0)}});
  largest = ico_file({{entry_fields(0, 0), png_image(256, 256, (4u << 20) - largest.size())}});
  ASSERT_EQ(largest.size(), 4u << 20);

  const std::vector<std::pair<std::string, Bytes>> icons = {
      {"the built-in icon", Bytes(built_in.begin(), built_in.end())},
      {"every depth",
       ico_file({{entry_fields(48, 48, 1), icon_bitmap(48, 48, 1)},
                 {entry_fields(48, 48, 4), icon_bitmap(48, 48, 4)},
                 {entry_fields(48, 48, 8), icon_bitmap(48, 48, 8)},
                 {entry_fields(48, 48, 16), icon_bitmap(48, 48, 16)},
                 {entry_fields(48, 48, 24), icon_bitmap(48, 48, 24)},
                 {entry_fields(48, 48, 32), icon_bitmap(48, 48, 32)},
                 {entry_fields(0, 0, 32), icon_bitmap(256, 256, 32)},
                 {entry_fields(20, 20, 24), icon_bitmap(20, 20, 24)}})},
      {"short palettes and bit fields",
       ico_file({{entry_fields(16, 16, 8), bitmap_with_palette(16, 8, 3)},
                 {entry_fields(16, 16, 4), bitmap_with_palette(16, 4, 16)},
                 {entry_fields(16, 16, 16), bitfields_bitmap(16, 16)},
                 {entry_fields(16, 16, 32), bitfields_bitmap(16, 32)}})},
      {"PNG images", ico_file({{entry_fields(0, 0), png_image(256, 256, 5000)}, {entry_fields(64, 64), png_image(64, 64)}})},
      {"images in another order than their entries", swapped},
      {"128 images", ico_file(most)},
      {"4 MiB", largest},
  };
  for (const auto& [what, file] : icons) {
    const std::vector<IconImage> images = read_icon_file(file, what);
    ASSERT_EQ(images.size(), get_le(file, 4, 2)) << what;
    for (std::size_t i = 0; i < images.size(); ++i) {
      const std::size_t entry = 6 + 16 * i, size = get_le(file, entry + 8, 4), at = get_le(file, entry + 12, 4);
      EXPECT_EQ(images[i].data, Bytes(file.begin() + at, file.begin() + at + size)) << what << ", image " << i + 1;
      EXPECT_EQ(images[i].width, file[entry]);
      EXPECT_EQ(images[i].height, file[entry + 1]);
      EXPECT_EQ(images[i].bit_count, get_le(file, entry + 6, 2));
    }
  }
}

}  // namespace
}  // namespace corvanta::pack::test
