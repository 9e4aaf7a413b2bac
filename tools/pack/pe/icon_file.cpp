#include "icon_file.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <optional>
#include <span>

#include "byte_order.hpp"
#include "pack_error.hpp"

namespace corvanta::pack {

namespace {

constexpr std::array<std::uint8_t, 8> PNG_SIGNATURE = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::array<std::uint8_t, 4> BITMAP_HEADER_START = {40, 0, 0, 0};  // biSize of a BITMAPINFOHEADER
constexpr std::size_t BITMAP_HEADER_SIZE = 40;
constexpr std::uint32_t BI_RGB = 0, BI_BITFIELDS = 3;
constexpr std::size_t ICON_HEADER_SIZE = 6, ENTRY_SIZE = 16;  // ICONDIR, ICONDIRENTRY
const std::string WHOLE = "The file is cut short or damaged: give a whole .ico file";

// The size test must come first, since std::equal reads head.size() bytes from `bytes`.
bool starts_with(ByteView bytes, std::span<const std::uint8_t> head) {
  return bytes.size() >= head.size() && std::equal(head.begin(), head.end(), bytes.begin());
}

// CRC-32 as PNG chunks carry it (the reflected polynomial 0xEDB88320).
std::uint32_t crc32(ByteView bytes) {
  // Built once, on the first call: entry n is the remainder of the single byte n after eight shift
  // steps, which lets the loop below take a whole byte at a time.
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> out{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320 ^ (c >> 1) : c >> 1;
      out[n] = c;
    }
    return out;
  }();
  // The register starts with all bits set and is inverted at the end, as PNG requires; without
  // either step no stored CRC would match.
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::uint8_t byte : bytes) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFF;
}

// One directory entry, its sizes of 0 read as 256.
struct Entry {
  // Held in 64 bits although the file's fields have at most 32, so that end() cannot wrap and slip
  // past the range check.
  std::uint64_t width, height, bytes, offset;
  std::string shown;  // "image 2 of 3 (32x32)"
  std::uint64_t end() const { return offset + bytes; }
};

std::string size_text(std::uint64_t width, std::uint64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// A PNG file: the signature, then chunks (a big-endian length, a type, the
// data and a CRC of type and data), IHDR first, up to IEND.
std::optional<std::string> png_problem(ByteView png, const Entry& entry) {
  for (std::size_t at = PNG_SIGNATURE.size(), chunk = 0;; ++chunk) {
    if (png.size() - at < 12)
      return "is a PNG cut short at byte " + std::to_string(at) + " of its " + std::to_string(png.size()) +
             ", before its IEND chunk. " + WHOLE;
    const std::uint64_t length = load_be(png, at, 4);
    const ByteView type = png.subspan(at + 4, 4);
    const bool letters = std::all_of(type.begin(), type.end(), [](std::uint8_t c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
    const std::string name = letters ? std::string(type.begin(), type.end()) + " chunk"
                                     : "chunk at byte " + std::to_string(at);
    if (length > png.size() - at - 12)
      return "is a PNG whose " + name + " (" + std::to_string(length) + " bytes) runs past the image's " +
             std::to_string(png.size()) + " bytes. " + WHOLE;
    const ByteView data = png.subspan(at + 8, length);
    if (crc32(png.subspan(at + 4, 4 + length)) != load_be(png, at + 8 + length, 4))
      return "is a PNG whose " + name + " fails its CRC. " + WHOLE;
    const std::string kind(type.begin(), type.end());
    if (chunk == 0) {
      if (kind != "IHDR" || length != 13) return "is a PNG that does not begin with its IHDR chunk. " + WHOLE;
      const std::uint64_t width = load_be(data, 0, 4), height = load_be(data, 4, 4);
      if (width != entry.width || height != entry.height)
        return "is a PNG of " + size_text(width, height) +
               ", not the size its directory entry gives. Give an icon whose entries match their images";
    }
    if (kind == "IEND") return std::nullopt;
    at += 12 + length;
  }
}

// Rows are padded to a multiple of 4 bytes: 33 pixels of 1 bit give (33 + 31) / 32 * 4 = 8 bytes,
// and 32 pixels give 4.
std::uint64_t row_bytes(std::uint64_t width, std::uint64_t bits) { return (width * bits + 31) / 32 * 4; }

// An icon bitmap: a BITMAPINFOHEADER twice the icon's height, for the
// colours (the XOR mask) are followed by the 1-bit AND mask; then the
// palette, the colours and the mask.
std::optional<std::string> bitmap_problem(ByteView bitmap, const Entry& entry) {
  if (bitmap.size() < BITMAP_HEADER_SIZE)
    return "is a bitmap cut inside its " + std::to_string(BITMAP_HEADER_SIZE) + "-byte header. " + WHOLE;
  // Width and height are signed in the header, so a negative value, such as the height of a
  // top-down bitmap, fails the comparisons below instead of passing as a huge size.
  const auto width = static_cast<std::int32_t>(load_le(bitmap, 4, 4));
  const auto height = static_cast<std::int32_t>(load_le(bitmap, 8, 4));
  const std::uint64_t planes = load_le(bitmap, 12, 2), bits = load_le(bitmap, 14, 2);
  const std::uint64_t compression = load_le(bitmap, 16, 4), colours_used = load_le(bitmap, 32, 4);
  if (width != static_cast<std::int64_t>(entry.width))
    return "is a bitmap " + std::to_string(width) + " pixels wide, not the " + std::to_string(entry.width) +
           " its directory entry gives. Give an icon whose entries match their images";
  // A 32x32 entry needs a header height of 64.
  if (height != 2 * static_cast<std::int64_t>(entry.height))
    return "is a bitmap " + std::to_string(height) + " pixels high, not twice the " +
           std::to_string(entry.height) + " its directory entry gives (the colours, then the mask). " + WHOLE;
  if (planes != 1) return "is a bitmap of " + std::to_string(planes) + " planes, not 1. " + WHOLE;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    return "is a bitmap of " + std::to_string(bits) +
           " bits per pixel, which Windows does not draw (it takes 1, 4, 8, 16, 24 or 32). " + WHOLE;
  // BI_BITFIELDS is taken for 16 and 32 bits alone, the depths whose colour channels its masks
  // describe.
  if (compression != BI_RGB && !(compression == BI_BITFIELDS && (bits == 16 || bits == 32)))
    return "is a bitmap of compression " + std::to_string(compression) +
           ", which an icon cannot use (it takes uncompressed pixels). " + WHOLE;
  // A colour count of 0 means the full palette for depths up to 8 bits and none above. At 32x32
  // and 8 bits that is 256 colours, so the image needs 40 + 4 * 256 + (32 + 4) * 32 = 2216 bytes.
  // BI_BITFIELDS adds three 4-byte masks. A longer image is accepted.
  const std::uint64_t palette = colours_used ? colours_used : bits <= 8 ? std::uint64_t{1} << bits : 0;
  const std::uint64_t needed = BITMAP_HEADER_SIZE + 4 * palette + (compression == BI_BITFIELDS ? 12 : 0) +
                               (row_bytes(entry.width, bits) + row_bytes(entry.width, 1)) * entry.height;
  if (bitmap.size() < needed)
    return "is a bitmap that needs " + std::to_string(needed) +
           " bytes for its header, palette, colours and mask, but its entry gives " +
           std::to_string(bitmap.size()) + ". " + WHOLE;
  return std::nullopt;
}

// Two images sharing bytes: the entries sorted by offset, each must end
// before the next begins.
std::optional<std::string> overlap_problem(const std::vector<Entry>& entries) {
  // Positions are sorted rather than entries, so that a message can still give the image's number
  // in the directory. Comparing neighbours is enough: if each ends before the next begins, no two
  // can meet.
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return entries[a].offset < entries[b].offset; });
  for (std::size_t k = 1; k < order.size(); ++k) {
    const Entry &before = entries[order[k - 1]], &after = entries[order[k]];
    // end() is one past the last byte, so images that touch are fine: one may end at 100 and the
    // next start there.
    if (after.offset >= before.end()) continue;
    // The message is about the image listed later, whichever lies first in the file. Ranges 100 to
    // 300 and 200 to 400 are reported as sharing 200 to 300.
    const std::size_t first = std::min(order[k - 1], order[k]), second = std::max(order[k - 1], order[k]);
    return entries[second].shown + " shares bytes " + std::to_string(after.offset) + " to " +
           std::to_string(std::min(before.end(), after.end())) + " with image " + std::to_string(first + 1) +
           ". Give an icon whose images each have bytes of their own";
  }
  return std::nullopt;
}

PackError refusal(const std::string& name, const std::string& why) {
  return PackError(name + ": not an icon file: " + why);
}

// Shared by check_icon_file_size and icon_problem, so both apply the same limit with the same
// words.
std::optional<std::string> size_problem(std::uint64_t bytes) {
  if (bytes <= MAX_ICON_FILE_BYTES) return std::nullopt;
  return "is " + std::to_string(bytes) + " bytes, more than an icon needs (at most " +
         std::to_string(MAX_ICON_FILE_BYTES) + " bytes, " + std::to_string(MAX_ICON_FILE_BYTES >> 20) +
         " MiB; an icon with a 256x256 image and every smaller size is well under 1 MiB). Give a smaller "
         ".ico file";
}

// The first fault of the file, worded for the user, or nothing with the
// images in `images`.
std::optional<std::string> icon_problem(ByteView ico, std::vector<IconImage>& images) {
  if (std::optional<std::string> problem = size_problem(ico.size())) return problem;
  if (ico.size() < ICON_HEADER_SIZE)
    return std::to_string(ico.size()) + " bytes, too short for an icon. Give a .ico file";
  // Common mix-ups are recognised before the general header test, which would refuse them too but
  // with a less helpful message.
  if (starts_with(ico, PNG_SIGNATURE)) return "is a PNG image, not an icon. Convert it to .ico";
  if (starts_with(ico, std::array<std::uint8_t, 2>{'B', 'M'}))
    return "is a BMP image, not an icon. Convert it to .ico";
  if (starts_with(ico, std::array<std::uint8_t, 4>{0, 0, 2, 0}))
    return "is a cursor (.cur), not an icon. Give a .ico file";
  if (!starts_with(ico, std::array<std::uint8_t, 4>{0, 0, 1, 0}))
    return "does not start with an icon header (reserved 0, type 1). Give a .ico file";
  // `listed` is where the directory ends, and so the lowest offset an image may have: 6 + 16 * 3 =
  // 54 for three images.
  const std::uint64_t count = load_le(ico, 4, 2), listed = ICON_HEADER_SIZE + ENTRY_SIZE * count;
  if (count == 0) return "holds no images. Give a .ico file with at least one";
  if (count > MAX_ICON_IMAGES)
    return "lists " + std::to_string(count) + " images, more than Windows uses (at most " +
           std::to_string(MAX_ICON_IMAGES) +
           "; Windows' own icons hold a few dozen, one for each size and colour depth). Give an icon of fewer "
           "images";
  // Proves the whole directory is present, since the loop below indexes `ico` directly.
  if (ico.size() < listed)
    return "lists " + std::to_string(count) + " images, but ends inside that list. " + WHOLE;

  std::vector<Entry> entries;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t at = ICON_HEADER_SIZE + ENTRY_SIZE * i;
    // Each side has one byte in the directory, too small for 256, which is stored as 0.
    Entry entry{ico[at] ? ico[at] : 256u, ico[at + 1] ? ico[at + 1] : 256u, load_le(ico, at + 8, 4),
                load_le(ico, at + 12, 4), {}};
    entry.shown = "image " + std::to_string(i + 1) + " of " + std::to_string(count) + " (" +
                  size_text(entry.width, entry.height) + ")";
    if (entry.bytes < 8)
      return entry.shown + " has " + std::to_string(entry.bytes) + " bytes, too few for an image. " + WHOLE;
    // Keeps images out of the header and directory and inside the file; the subspan calls below
    // depend on it.
    if (entry.offset < listed || entry.end() > ico.size())
      return entry.shown + " lies at bytes " + std::to_string(entry.offset) + " to " + std::to_string(entry.end()) +
             ", outside the file's " + std::to_string(ico.size()) + ". " + WHOLE;
    entries.push_back(std::move(entry));
  }
  if (std::optional<std::string> problem = overlap_problem(entries)) return problem;
  for (const Entry& entry : entries) {
    const ByteView image = ico.subspan(entry.offset, entry.bytes);
    std::optional<std::string> problem;
    // The format is told from the image's first bytes, as the directory has no field for it.
    if (starts_with(image, PNG_SIGNATURE))
      problem = png_problem(image, entry);
    else if (starts_with(image, BITMAP_HEADER_START))
      problem = bitmap_problem(image, entry);
    else
      problem = "is neither a PNG nor a bitmap. " + WHOLE;
    if (problem) return entry.shown + " " + *problem;
  }

  // Runs after every entry has passed, so `images` is untouched when a fault is returned. The
  // directory bytes are taken from `ico` again because they must keep a stored 0, which Entry has
  // turned into 256.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t at = ICON_HEADER_SIZE + ENTRY_SIZE * i;
    const ByteView image = ico.subspan(entries[i].offset, entries[i].bytes);
    images.push_back({ico[at], ico[at + 1], ico[at + 2], ico[at + 3],
                      static_cast<std::uint16_t>(load_le(ico, at + 4, 2)), static_cast<std::uint16_t>(load_le(ico, at + 6, 2)),
                      {image.begin(), image.end()}});
  }
  return std::nullopt;
}

}  // namespace

// Needs just the byte count, so an oversized file can be refused before its content is loaded.
void check_icon_file_size(std::uint64_t bytes, const std::string& name) {
  if (std::optional<std::string> problem = size_problem(bytes)) throw refusal(name, *problem);
}

// Returns at least one image, in directory order, since a count of 0 is refused.
std::vector<IconImage> read_icon_file(ByteView ico, const std::string& name) {
  std::vector<IconImage> images;
  if (std::optional<std::string> problem = icon_problem(ico, images)) throw refusal(name, *problem);
  return images;
}

}  // namespace corvanta::pack
