// The launcher's version resource (VS_VERSIONINFO), as windres compiles the
// VERSIONINFO block of a launcher: the fixed file info, one string table
// "040904B0" (U.S. English, UTF-16) and the translation 0x409, 1200.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::pack {

using FileVersion = std::array<std::uint16_t, 4>;

// "1", "1.2", "1.2.3" or "1.2.3.4", each number at most 65535 (leading zeros
// allowed); missing numbers are 0. Throws PackError naming `option`.
FileVersion parse_file_version(std::string_view text, std::string_view option = "--version");

// "1.2.0.0": the four numbers without leading zeros.
std::string dotted(const FileVersion& version);

struct VersionStrings {
  std::string company_name;
  std::string file_description;
  std::string legal_copyright;
  std::string original_filename;
  std::string product_name;
};

// The VS_VERSIONINFO bytes: FileVersion and ProductVersion are `version`,
// the strings are UTF-8 and stored as UTF-16. Throws PackError for a text
// that is not UTF-8 or a block longer than its 16-bit length field.
std::vector<std::uint8_t> version_block(const FileVersion& version, const VersionStrings& strings);

}  // namespace corvanta::pack
