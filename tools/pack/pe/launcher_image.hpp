// A launcher made from the prebuilt stub without a compiler: the stub's
// sections as they are, then the resource section (icon group, version
// block, manifest), the install folder's name when one is given, and the
// archive section `.cvarch` (an 8-byte little-endian length, then the
// archive), each on a page of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "byte_view.hpp"
#include "launcher_format.hpp"
#include "pe_image.hpp"
#include "resource_section.hpp"
#include "version_block.hpp"

namespace corvanta::pack {

struct LauncherContent {
  std::vector<IconImage> icon;
  FileVersion version{1, 0, 0, 0};
  VersionStrings strings;
  ByteView manifest;
  // UTF-16 units of the install folder's name; empty for the default, which
  // the launcher knows without a `.cvname` section.
  std::u16string install_folder;
  // The PE time stamp; without one it is derived from everything else in
  // the image, so the same inputs give the same bytes.
  std::optional<std::uint32_t> time_stamp;
};

// The image as pieces of memory; `stub` and `archive` are referred to, not
// copied, and must outlive it.
class LauncherImage {
 public:
  // Throws PackError for a file that is not the launcher stub (no `.cvstub`
  // mark, a DLL, not a GUI program, already a launcher's `.cvarch`, `.cvname`
  // or resources), for a stub that cannot take the sections (see PeWriter),
  // and for an archive too large for a PE image, with the limit.
  LauncherImage(ByteView stub, ByteView archive, const LauncherContent& content);
  // The pieces point into the object itself.
  LauncherImage(const LauncherImage&) = delete;
  LauncherImage& operator=(const LauncherImage&) = delete;

  const std::vector<ByteView>& pieces() const { return pieces_; }
  std::uint64_t size() const { return size_; }
  std::uint32_t time_stamp() const { return time_stamp_; }

 private:
  PeWriter writer_;
  std::vector<std::uint8_t> resources_;
  std::vector<std::uint8_t> folder_name_;
  std::uint8_t length_field_[ARCHIVE_LENGTH_BYTES];
  std::vector<ByteView> pieces_;
  std::uint64_t size_ = 0;
  std::uint32_t time_stamp_ = 0;
};

// The resources of a launcher: RT_ICON 1..n and RT_GROUP_ICON 1 from the
// icon, RT_VERSION 1 and RT_MANIFEST 1, as a resource compiler lays them out.
std::vector<Resource> launcher_resources(const LauncherContent& content);

// SOURCE_DATE_EPOCH as a PE time stamp; throws PackError for anything but
// a whole number of seconds from 0 to 4294967295.
std::uint32_t time_stamp_from_epoch(std::string_view text);

// The UTF-16 form of an --install-folder value; throws PackError unless it
// is one folder name Windows can hold (no separator, no reserved name, no
// trailing dot or space, at most 255 UTF-16 units).
std::u16string install_folder_units(std::string_view name);

}  // namespace corvanta::pack
