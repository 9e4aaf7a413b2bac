// version_block from option strings drawn from any bytes: four version
// numbers, then the five texts split at 0xFF bytes (company, description,
// copyright, original file name, product; the product repeated up to
// 34,000 bytes when the byte after the numbers is FF, so that the block's
// 16-bit length can be passed without slowing every run).
// The
// block accepted is walked node by node: every length adds up, and each
// string sits under its key as the reference's UTF-16 with its NUL. A text
// refused names its option, the first with a fault by a reference check of
// the rules (strict UTF-8, no C0, DEL or C1 control, no line or paragraph
// separator, no bidirectional control), or the block is too long.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "loader_view.hpp"
#include "pack_error.hpp"
#include "version_block.hpp"

namespace {

using fuzz::check;
using fuzz::little_endian;

struct Text {
  const char* key;
  const char* option;
  std::string corvanta::pack::VersionStrings::*field;
};
using VS = corvanta::pack::VersionStrings;
const Text TEXTS[] = {
    {"CompanyName", "--company-name", &VS::company_name},
    {"FileDescription", "--description", &VS::file_description},
    {"LegalCopyright", "--copyright", &VS::legal_copyright},
    {"OriginalFilename", "the output's file name", &VS::original_filename},
    {"ProductName", "--product-name", &VS::product_name},
};

// The text's code points when it may go into the block.
std::optional<std::u32string> allowed(const std::string& text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  std::u32string decoded;
  for (std::size_t i = 0; i < text.size();) {
    const fuzz::Step step = fuzz::reference_step(p + i, text.size() - i);
    if (!step.well_formed) return std::nullopt;
    const char32_t c = fuzz::code_point_of(p + i, step.length);
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    const bool separator = c == 0x2028 || c == 0x2029;
    const bool bidirectional = c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
                               (c >= 0x2066 && c <= 0x2069);
    const bool invisible = c == 0xFEFF;  // a byte-order mark inside a text shows nothing
    if (control || separator || bidirectional || invisible) return std::nullopt;
    decoded += c;
    i += step.length;
  }
  return decoded;
}

// One node of the block as Windows' version functions read it.
struct Node {
  std::u16string key;
  std::uint16_t type = 0;
  std::vector<std::uint8_t> value;
  std::vector<Node> children;
};

std::size_t up4(std::size_t n) { return (n + 3) / 4 * 4; }

Node parse(std::span<const std::uint8_t> block, std::size_t at, std::size_t end) {
  check(at + 6 <= end, "a version node cut inside its header");
  const std::size_t length = little_endian(block, at, 2), value_length = little_endian(block, at + 2, 2);
  Node node;
  node.type = static_cast<std::uint16_t>(little_endian(block, at + 4, 2));
  check(length >= 6 && at + length <= end, "a version node's length runs past its parent");
  const std::size_t stop = at + length;
  std::size_t p = at + 6;
  for (;; p += 2) {
    check(p + 2 <= stop, "a version node's key has no NUL");
    const char16_t unit = static_cast<char16_t>(little_endian(block, p, 2));
    if (unit == 0) break;
    node.key += unit;
  }
  p = up4(p + 2);
  // A text value counts UTF-16 units, a binary one bytes.
  const std::size_t value_bytes = node.type == 1 ? 2 * value_length : value_length;
  check(p + value_bytes <= stop, "a version node's value runs past the node");
  node.value.assign(block.begin() + p, block.begin() + p + value_bytes);
  for (p = up4(p + value_bytes); p < stop; p = up4(p)) {
    node.children.push_back(parse(block, p, stop));
    p += little_endian(block, p, 2);
  }
  return node;
}

std::vector<std::uint8_t> text_value(const std::u16string& units) {
  std::vector<std::uint8_t> out;
  for (char16_t unit : units) out.insert(out.end(), {static_cast<std::uint8_t>(unit), static_cast<std::uint8_t>(unit >> 8)});
  out.insert(out.end(), {0, 0});
  return out;
}

std::u16string ascii16(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  const std::span<const std::uint8_t> input(data, size);
  corvanta::pack::FileVersion version;
  for (int i = 0; i < 4; ++i) version[i] = static_cast<std::uint16_t>(little_endian(input, 2 * i, 2));
  const bool repeated = data[8] == 0xFF;
  VS strings;
  std::size_t field = 0;
  for (std::size_t i = 9; i < size && field < 5; ++i) {
    if (data[i] == 0xFF) ++field;
    else if (field < 5) (strings.*TEXTS[field].field) += static_cast<char>(data[i]);
  }
  // The reference's UTF-16 of each text, checked once: a repeated product
  // is allowed when one copy is, and its UTF-16 is that of one copy repeated.
  std::optional<std::u16string> expected_units[5];
  for (std::size_t i = 0; i < 5; ++i)
    if (std::optional<std::u32string> decoded = allowed(strings.*TEXTS[i].field))
      expected_units[i] = fuzz::reference_utf16(*decoded);
  const std::string one_copy = strings.product_name;
  const std::optional<std::u16string> one_copy_units = expected_units[4];
  while (repeated && !one_copy.empty() && strings.product_name.size() < 34000) {
    strings.product_name += one_copy;
    if (one_copy_units) *expected_units[4] += *one_copy_units;
  }

  // The first text at fault, and the UTF-16 units of the texts before it.
  const Text* faulty = nullptr;
  std::size_t units_before = 0, units = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    if (!expected_units[i]) {
      faulty = &TEXTS[i];
      break;
    }
    units += expected_units[i]->size();
  }
  units_before = units;

  std::vector<std::uint8_t> block;
  try {
    block = corvanta::pack::version_block(version, strings);
  } catch (const corvanta::pack::PackError& error) {
    const std::string message = error.what();
    // The fixed info, keys and version strings take well under 1024 bytes.
    if (message.starts_with("the version block would be ")) {
      check(2 * units > 65535 - 1024, "a block of short texts refused as too long");
      return 0;
    }
    if (std::size_t at = message.find(": longer than a version string can be"); at != std::string::npos) {
      std::optional<std::size_t> named;
      for (std::size_t i = 0; i < 5; ++i)
        if (message.starts_with(std::string(TEXTS[i].option) + ": ")) named = i;
      check(named && expected_units[*named] && expected_units[*named]->size() >= 0xFFFF,
            "a string refused as too long that is not");
      return 0;
    }
    check(faulty != nullptr, "accepted texts refused");
    check(message.starts_with(std::string(faulty->option) + ": "), "a refusal that names another option");
    check(2 * units_before <= 65535, "a fault reported after the block grew too long");
    return 0;
  }
  check(faulty == nullptr, "a text at fault accepted");

  const Node root = parse(block, 0, block.size());
  check(little_endian(block, 0, 2) == block.size(), "the block's length is not its size");
  check(root.key == u"VS_VERSION_INFO" && root.value.size() == 52 && little_endian(root.value, 0, 4) == 0xFEEF04BD,
        "no fixed file info");
  const std::uint64_t ms = std::uint64_t{version[0]} << 16 | version[1], ls = std::uint64_t{version[2]} << 16 | version[3];
  check(little_endian(root.value, 8, 4) == ms && little_endian(root.value, 12, 4) == ls &&
            little_endian(root.value, 16, 4) == ms && little_endian(root.value, 20, 4) == ls,
        "the fixed file info holds another version");
  check(root.children.size() == 2 && root.children[0].key == u"StringFileInfo" &&
            root.children[0].children.size() == 1 && root.children[0].children[0].key == u"040904B0",
        "no string table 040904B0");
  const std::string dotted = std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
                             std::to_string(version[2]) + "." + std::to_string(version[3]);
  std::vector<std::pair<std::u16string, std::u16string>> expected;
  for (std::size_t i = 0; i < 5; ++i) expected.push_back({ascii16(TEXTS[i].key), *expected_units[i]});
  expected.insert(expected.begin() + 2, {u"FileVersion", ascii16(dotted)});
  expected.push_back({u"ProductVersion", ascii16(dotted)});
  const std::vector<Node>& table = root.children[0].children[0].children;
  check(table.size() == expected.size(), "another number of strings than given");
  for (std::size_t i = 0; i < table.size(); ++i) {
    check(table[i].key == expected[i].first && table[i].type == 1, "a string under another key");
    check(table[i].value == text_value(expected[i].second), "a string stored other than as its UTF-16");
  }
  const Node& var = root.children[1];
  check(var.key == u"VarFileInfo" && var.children.size() == 1 && var.children[0].key == u"Translation" &&
            var.children[0].value == std::vector<std::uint8_t>{0x09, 0x04, 0xB0, 0x04},
        "no translation U.S. English, UTF-16");
  return 0;
}
