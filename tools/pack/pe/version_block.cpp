#include "version_block.hpp"

#include <algorithm>
#include <charconv>

#include "byte_order.hpp"
#include "pack_error.hpp"
#include "text.hpp"

namespace corvanta::pack {

namespace {

constexpr std::uint32_t FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BD;
constexpr std::uint32_t FIXED_FILE_INFO_VERSION = 0x00010000;
constexpr std::uint32_t VS_FFI_FILEFLAGSMASK = 0x3F;
constexpr std::uint32_t VOS_NT_WINDOWS32 = 0x00040004;
constexpr std::uint32_t VFT_APP = 1;
// read_node sizes a value by this: a value length of 4 means 8 bytes of TEXT but 4 of BINARY.
constexpr std::uint16_t BINARY = 0, TEXT = 1;  // wType

void append_utf16(std::vector<std::uint8_t>& out, std::u16string_view text) {
  for (char16_t unit : text) append_le(out, unit, 2);
}

// Aligns to the start of the buffer, not of the node, so the root node has to begin at offset 0.
void pad4(std::vector<std::uint8_t>& out) {
  while (out.size() % 4) out.push_back(0);
}

// One node: wLength, wValueLength, wType, the key with its NUL, padding to
// 32 bits, the value, padding, then the children. wLength counts up to the
// end of the last child, without the padding after it; `children` hands the
// caller the buffer at a 32-bit boundary.
template <typename Children>
void node(std::vector<std::uint8_t>& out, std::u16string_view key, std::uint16_t type,
          const std::vector<std::uint8_t>& value, std::uint16_t value_length, Children children) {
  pad4(out);
  const std::size_t start = out.size();
  append_le(out, 0, 2);  // wLength, set below
  append_le(out, value_length, 2);
  append_le(out, type, 2);
  append_utf16(out, key);
  append_le(out, 0, 2);
  if (!value.empty()) {
    pad4(out);
    out.insert(out.end(), value.begin(), value.end());
  }
  children(out);
  const std::size_t length = out.size() - start;
  if (length > 0xFFFF)
    throw PackError("the version block would be " + std::to_string(length) +
                    " bytes, more than its 16-bit length can say (65535): shorten --product-name, "
                    "--description, --company-name or --copyright");
  store_le(out, start, length, 2);
}

void no_children(std::vector<std::uint8_t>&) {}

// A String: the text with its NUL; wValueLength counts UTF-16 units.
void string_node(std::vector<std::uint8_t>& out, std::u16string_view key, const std::string& text,
                 const char* option) {
  if (std::optional<std::string> problem = version_text_problem(text))
    throw PackError(std::string(option) + ": " + *problem);
  std::u16string units = utf8_to_utf16(text);
  std::vector<std::uint8_t> value;
  append_utf16(value, units);
  append_le(value, 0, 2);
  // Checked before the cast to 16 bits below, which would turn a count of 65536 into 0.
  if (units.size() + 1 > 0xFFFF)
    throw PackError(std::string(option) + ": longer than a version string can be");
  node(out, key, TEXT, value, static_cast<std::uint16_t>(units.size() + 1), no_children);
}

}  // namespace

std::optional<std::string> version_text_problem(std::string_view text) {
  std::optional<std::u32string> decoded = decode_utf8_strict(text);
  if (!decoded) return "not valid UTF-8 text";
  for (char32_t c : *decoded) {
    if (is_control_character(c))
      return "holds the control character " + code_point_name(c) +
             ", which Windows would show as it is in the file's properties; give plain text";
    std::optional<MisleadingEffect> effect = misleading_effect(c);
    if (!effect) continue;
    switch (*effect) {
      case MisleadingEffect::breaks_line:
        return "holds " + code_point_name(c) +
               ", a line break, which Windows would show as it is in the file's properties; give plain text";
      case MisleadingEffect::reorders_text:
        return "holds " + code_point_name(c) +
               ", a bidirectional control, which reorders the text Windows shows; give plain text";
      case MisleadingEffect::shows_nothing:
        return "holds " + code_point_name(c) +
               ", which Windows shows as nothing, so the text would read as another; give plain text";
    }
  }
  return std::nullopt;
}

// Cuts the text at each dot; numbers left out stay 0, so "1.2" gives 1, 2, 0, 0. A trailing dot
// leaves an empty part and a fifth number meets count == 4, and both are refused.
FileVersion parse_file_version(std::string_view text, std::string_view option) {
  const std::string shown = std::string(option) + " \"" + std::string(text) + "\"";
  FileVersion version{};
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (count == 4 || part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos)
      throw PackError(shown + ": give one to four numbers, such as 1.2.3.4");
    while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
    unsigned value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars reports a number too big for unsigned as an error; the second test catches one
    // that fits there but not in 16 bits, such as 70000.
    if (error != std::errc() || value > 0xFFFF)
      throw PackError(shown + ": each number must be at most 65535");
    version[count++] = static_cast<std::uint16_t>(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return version;
}

std::string dotted(const FileVersion& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
         std::to_string(v[3]);
}

std::vector<std::uint8_t> version_block(const FileVersion& version, const VersionStrings& strings) {
  std::vector<std::uint8_t> fixed;  // VS_FIXEDFILEINFO
  const std::uint32_t ms = std::uint32_t{version[0]} << 16 | version[1];
  const std::uint32_t ls = std::uint32_t{version[2]} << 16 | version[3];
  // Thirteen fields of 4 bytes make 52, the least read_version_block accepts. ms and ls are
  // written twice, as the file version at offset 8 and the product version at 16.
  for (std::uint32_t field : {FIXED_FILE_INFO_SIGNATURE, FIXED_FILE_INFO_VERSION, ms, ls, ms, ls,
                              VS_FFI_FILEFLAGSMASK, 0u, VOS_NT_WINDOWS32, VFT_APP, 0u, 0u, 0u})
    append_le(fixed, field, 4);
  const std::string numbers = dotted(version);

  std::vector<std::uint8_t> out;
  // Each lambda's `out` is this same vector, passed down by reference, so nodes land in the order
  // of the calls.
  node(out, u"VS_VERSION_INFO", BINARY, fixed, static_cast<std::uint16_t>(fixed.size()), [&](auto& out) {
    node(out, u"StringFileInfo", TEXT, {}, 0, [&](auto& out) {
      // The key spells the language and code page in hex, 0409 and 04B0 (1200), the same pair as
      // the Translation value below.
      node(out, u"040904B0", TEXT, {}, 0, [&](auto& out) {
        string_node(out, u"CompanyName", strings.company_name, "--company-name");
        string_node(out, u"FileDescription", strings.file_description, "--description");
        string_node(out, u"FileVersion", numbers, "--version");
        string_node(out, u"LegalCopyright", strings.legal_copyright, "--copyright");
        string_node(out, u"OriginalFilename", strings.original_filename, "the output's file name");
        string_node(out, u"ProductName", strings.product_name, "--product-name");
        string_node(out, u"ProductVersion", numbers, "--version");
      });
    });
    node(out, u"VarFileInfo", TEXT, {}, 0, [&](auto& out) {
      // U.S. English, and code page 1200: UTF-16.
      std::vector<std::uint8_t> translation;
      append_le(translation, 0x409, 2);
      append_le(translation, 1200, 2);
      node(out, u"Translation", BINARY, translation, 4, no_children);
    });
  });
  return out;
}

namespace {

[[noreturn]] void unreadable(const std::string& why) { throw PackError("the version block: " + why); }

// One node of a block as read: its key, its value's bytes and its children's.
struct VersionNode {
  std::u16string key;
  ByteView value;
  ByteView children;
  std::uint16_t value_length = 0;
};

std::size_t align4(std::size_t value) { return (value + 3) & ~std::size_t{3}; }

// The node at `at` of `bytes`; `at` moves past it and its padding.
VersionNode read_node(ByteView bytes, std::size_t& at) {
  if (at + 6 > bytes.size()) unreadable("a node is cut short");
  const std::size_t start = at, length = load_le(bytes, at, 2);
  // A length under 6 would not even cover the header; with 0, `at` would stay put and the loop in
  // children_of would never end.
  if (length < 6 || start + length > bytes.size()) unreadable("a node's length runs outside the block");
  VersionNode node;
  node.value_length = static_cast<std::uint16_t>(load_le(bytes, at + 2, 2));
  const bool text = load_le(bytes, at + 4, 2) == TEXT;
  std::size_t i = start + 6;
  for (; i + 2 <= start + length && load_le(bytes, i, 2) != 0; i += 2)
    node.key += static_cast<char16_t>(load_le(bytes, i, 2));
  i = align4(i + 2);
  const std::size_t value_bytes = text ? 2 * std::size_t{node.value_length} : node.value_length;
  if (i + value_bytes > start + length) unreadable("the value of " + utf16_to_utf8_lossy(node.key) + " runs past its node");
  node.value = bytes.subspan(i, value_bytes);
  // A node's length leaves out the padding after its last part, so the rounded offset can lie past
  // the end; the cut then leaves the children empty.
  i = std::min(align4(i + value_bytes), start + length);
  node.children = bytes.subspan(i, start + length - i);
  at = align4(start + length);
  return node;
}

std::vector<VersionNode> children_of(const VersionNode& node) {
  std::vector<VersionNode> out;
  for (std::size_t at = 0; at < node.children.size();) out.push_back(read_node(node.children, at));
  return out;
}

// Whether two keys of a string table name one string: VerQueryValue
// compares them ignoring letter case and gives the first that matches
// (checked under Wine). The keys Windows asks for are ASCII.
bool same_key(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

// Undoes the packing in version_block: 0x00010002 gives 1, 2. The caller makes sure that 8 bytes
// follow `at`.
FileVersion version_of(ByteView fixed, std::size_t at) {
  const std::uint64_t ms = load_le(fixed, at, 4), ls = load_le(fixed, at + 4, 4);
  return {static_cast<std::uint16_t>(ms >> 16), static_cast<std::uint16_t>(ms), static_cast<std::uint16_t>(ls >> 16),
          static_cast<std::uint16_t>(ls)};
}

}  // namespace

VersionInfo read_version_block(ByteView block) {
  std::size_t at = 0;
  const VersionNode root = read_node(block, at);
  if (root.key != u"VS_VERSION_INFO" || root.value.size() < 52 ||
      load_le(root.value, 0, 4) != FIXED_FILE_INFO_SIGNATURE)
    unreadable("no VS_VERSION_INFO with a fixed file info");
  VersionInfo info;
  info.file_version = version_of(root.value, 8);
  info.product_version = version_of(root.value, 16);
  for (const VersionNode& child : children_of(root)) {
    if (child.key != u"StringFileInfo") continue;
    std::vector<VersionNode> tables = children_of(child);
    if (tables.empty()) break;
    for (const VersionNode& string : children_of(tables.front())) {
      if (std::any_of(info.strings.begin(), info.strings.end(), [&](const auto& taken) {
            return same_key(taken.first, utf16_to_utf8_lossy(string.key));
          }))
        continue;
      std::u16string value;
      for (std::size_t i = 0; i + 2 <= string.value.size(); i += 2) value += static_cast<char16_t>(load_le(string.value, i, 2));
      while (!value.empty() && value.back() == u'\0') value.pop_back();
      info.strings.emplace_back(utf16_to_utf8_lossy(string.key), utf16_to_utf8_lossy(value));
    }
    break;
  }
  return info;
}

}  // namespace corvanta::pack
