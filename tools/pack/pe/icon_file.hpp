// An .ico file, read once: its header, its directory, the place of each
// image and each image's content are checked as Windows reads them, and the
// images come out ready for the resource section.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "byte_view.hpp"

namespace corvanta::pack {

// The most images an icon may list. Windows' own icons hold a few dozen at
// most (each size from 16 to 256 in a few colour depths); a file listing
// thousands only repeats or overlaps images, and each costs the launcher a
// resource.
inline constexpr std::size_t MAX_ICON_IMAGES = 128;

// The largest icon file taken, 4 MiB. A rich icon is well under 1 MiB: a
// 256x256 image as a 32-bit bitmap is 264 KiB, as a PNG far less, and the
// smaller sizes add little.
inline constexpr std::uint64_t MAX_ICON_FILE_BYTES = std::uint64_t{4} << 20;

// One image of an .ico file and the 12 bytes of its directory entry that a
// group icon repeats: width, height, colour count, reserved, planes, bits
// per pixel (0 width or height means 256).
struct IconImage {
  std::uint8_t width = 0, height = 0, colors = 0, reserved = 0;
  std::uint16_t planes = 0, bit_count = 0;
  std::vector<std::uint8_t> data;  // a BMP without its file header, or a PNG file
};

// Refuses, as read_icon_file would, an icon file of `bytes` bytes by its
// size alone: checked on the file's size before it is read.
void check_icon_file_size(std::uint64_t bytes, const std::string& name);

// The images of an .ico file, in file order. Throws PackError
// "<name>: not an icon file: <why>" for the first fault: no icon header (a
// PNG, a BMP, a cursor), too large, no images or more than MAX_ICON_IMAGES,
// a directory or an image cut short, two images sharing bytes, and an image
// that is not a whole PNG or icon bitmap of the size its entry gives.
std::vector<IconImage> read_icon_file(ByteView ico, const std::string& name);

}  // namespace corvanta::pack
