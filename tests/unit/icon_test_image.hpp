// Icon files for the tests, made from their parts: PNG images with their
// chunk CRCs (computed bit by bit, apart from the packer's table), icon
// bitmaps with palette and masks, and the .ico directory around them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pe_test_image.hpp"

namespace corvanta::pack::test {

inline std::uint32_t png_crc(const Bytes& bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (crc & 1 ? 0xEDB88320 : 0);
  }
  return ~crc;
}

inline void append_be(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// One chunk: length, type, data, CRC of type and data.
inline Bytes png_chunk(const std::string& type, const Bytes& data) {
  Bytes typed;
  typed.reserve(type.size() + data.size());
  typed.assign(type.begin(), type.end());
  typed.insert(typed.end(), data.begin(), data.end());
  Bytes out;
  out.reserve(8 + typed.size());
  append_be(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), typed.begin(), typed.end());
  append_be(out, png_crc(typed));
  return out;
}

// A PNG of width x height: signature, IHDR (8-bit RGBA), an IDAT of
// `pixel_bytes` bytes and IEND. The pixels are not decoded by the packer.
inline Bytes png_image(std::uint32_t width, std::uint32_t height, std::size_t pixel_bytes = 40) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes header;
  append_be(header, width);
  append_be(header, height);
  header.insert(header.end(), {8, 6, 0, 0, 0});
  for (const Bytes& chunk :
       {png_chunk("IHDR", header), png_chunk("IDAT", random_bytes(pixel_bytes, width)), png_chunk("IEND", {})})
    out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

// An icon bitmap: a BITMAPINFOHEADER of twice the height, a full palette
// for 8 bits or fewer, the colours and the 1-bit mask, rows 32-bit aligned.
inline Bytes icon_bitmap(std::int32_t width, std::int32_t height, std::uint16_t bits) {
  Bytes out(40, 0);
  put_le(out, 0, 40, 4);
  put_le(out, 4, static_cast<std::uint32_t>(width), 4);
  put_le(out, 8, static_cast<std::uint32_t>(2 * height), 4);
  put_le(out, 12, 1, 2);
  put_le(out, 14, bits, 2);
  const std::size_t palette = bits <= 8 ? 4u << bits : 0;
  const std::size_t colours = (width * bits + 31) / 32 * 4 * height, mask = (width + 31) / 32 * 4 * height;
  const Bytes rest = random_bytes(palette + colours + mask, bits);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The first 8 bytes of a directory entry: width, height, colour count,
// reserved, planes, bits per pixel.
using IconEntryFields = std::array<std::uint8_t, 8>;

inline IconEntryFields entry_fields(std::uint8_t width, std::uint8_t height, std::uint8_t bits = 32) {
  return {width, height, 0, 0, 1, 0, bits, 0};
}

// An .ico file of the images, in order, each right after the one before.
inline Bytes ico_file(const std::vector<std::pair<IconEntryFields, Bytes>>& images, std::uint16_t kind = 1) {
  Bytes out(6 + 16 * images.size(), 0);
  put_le(out, 2, kind, 2);
  put_le(out, 4, images.size(), 2);
  for (std::size_t i = 0; i < images.size(); ++i) {
    std::copy(images[i].first.begin(), images[i].first.end(), out.begin() + 6 + 16 * i);
    put_le(out, 6 + 16 * i + 8, images[i].second.size(), 4);
    put_le(out, 6 + 16 * i + 12, out.size(), 4);
    out.insert(out.end(), images[i].second.begin(), images[i].second.end());
  }
  return out;
}

}  // namespace corvanta::pack::test
