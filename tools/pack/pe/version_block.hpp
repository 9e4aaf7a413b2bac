// The launcher's version resource (VS_VERSIONINFO), as windres compiles the
// VERSIONINFO block of a launcher: the fixed file info, one string table
// "040904B0" (U.S. English, UTF-16) and the translation 0x409, 1200.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "byte_view.hpp"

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

// The fault of a text for the version block, or nothing: not UTF-8, or
// holding a control character (C0, DEL, C1) or a character that forges or
// hides lines (misleading_effect: a line or paragraph separator, a
// bidirectional control, U+FEFF). Windows shows the strings as they are: a
// tab or line feed breaks the line in the file's properties, and an
// override reorders what follows, so a name can be made to read as another.
std::optional<std::string> version_text_problem(std::string_view text);

// The VS_VERSIONINFO bytes: FileVersion and ProductVersion are `version`,
// the strings are UTF-8 and stored as UTF-16. Throws PackError for a text
// with a version_text_problem, naming its option, or a block longer than its
// 16-bit length field.
std::vector<std::uint8_t> version_block(const FileVersion& version, const VersionStrings& strings);

// What a version block says, as Windows shows it in a file's properties.
struct VersionInfo {
  FileVersion file_version{};     // of the fixed file info
  FileVersion product_version{};
  // The strings of the first string table, in the block's order, as UTF-8
  // (an unpaired surrogate shown as U+FFFD). A key that comes again, in any
  // letter case, is left out: Windows' VerQueryValue gives the first.
  std::vector<std::pair<std::string, std::string>> strings;

  friend bool operator==(const VersionInfo&, const VersionInfo&) = default;
};

// Reads a VS_VERSIONINFO block, as version_block writes one or a resource
// compiler does; throws PackError "the version block: <why>" for one whose
// lengths run outside it or that has no fixed file info.
VersionInfo read_version_block(ByteView block);

}  // namespace corvanta::pack
