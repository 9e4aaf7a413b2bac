#include "distinguished_name.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <vector>

#include "authenticode.hpp"

namespace corvanta::pack {

namespace {

struct ShortName {
  const char* oid;
  const char* name;
};

// Every object identifier libcrypto knows, with the short name it prints;
// any other attribute is shown by its OID.
constexpr ShortName SHORT_NAMES[] = {
#include "attribute_names.inc"
};

std::string short_name(const std::string& oid) {
  const auto* found = std::lower_bound(std::begin(SHORT_NAMES), std::end(SHORT_NAMES), oid,
                                       [](const ShortName& entry, const std::string& key) { return key > entry.oid; });
  return found != std::end(SHORT_NAMES) && oid == found->oid ? found->name : std::string();
}

// Bytes per character of a string type's content (0: UTF-8, taken byte by
// byte; a one-byte character beyond ASCII is Latin-1), or -1 for a type
// without a text form, whose DER is shown in hex.
int character_width(std::uint8_t tag) {
  switch (tag) {
    case 0x0C: return 0;  // UTF8String
    // Numeric, Printable, T61, IA5, UTCTime, GeneralizedTime, Visible: one byte each
    case 0x12: case 0x13: case 0x14: case 0x16: case 0x17: case 0x18: case 0x1A: return 1;
    case 0x1C: return 4;  // UniversalString
    case 0x1E: return 2;  // BMPString
    default: return -1;
  }
}

void hex_byte(std::string& out, unsigned byte, const char* before) {
  char text[8];
  std::snprintf(text, sizeof text, "%s%02X", before, byte & 0xFF);
  out += text;
}

// One byte of a value, escaped as RFC 2253 asks: its specials after '\',
// '#' at the start and a space at either end after '\', controls and bytes
// beyond ASCII as \XX.
void escaped_byte(std::string& out, std::uint8_t c, bool first, bool last) {
  const bool special = c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' || c == '\\' ||
                       (first && (c == '#' || c == ' ')) || (last && c == ' ');
  if (c > 0x7F || c < 0x20 || c == 0x7F) return hex_byte(out, c, "\\");
  if (special) out += '\\';
  out += static_cast<char>(c);
}

// A code point as UTF-8 bytes; none for a surrogate or one past Unicode.
std::vector<std::uint8_t> utf8_bytes(std::uint32_t c) {
  if (c < 0x80) return {static_cast<std::uint8_t>(c)};
  if (c < 0x800) return {static_cast<std::uint8_t>(0xC0 | c >> 6), static_cast<std::uint8_t>(0x80 | (c & 0x3F))};
  if (c < 0x10000) {
    if (c >= 0xD800 && c < 0xE000) return {};
    return {static_cast<std::uint8_t>(0xE0 | c >> 12), static_cast<std::uint8_t>(0x80 | (c >> 6 & 0x3F)),
            static_cast<std::uint8_t>(0x80 | (c & 0x3F))};
  }
  if (c < 0x110000)
    return {static_cast<std::uint8_t>(0xF0 | c >> 18), static_cast<std::uint8_t>(0x80 | (c >> 12 & 0x3F)),
            static_cast<std::uint8_t>(0x80 | (c >> 6 & 0x3F)), static_cast<std::uint8_t>(0x80 | (c & 0x3F))};
  return {};
}

// A value's text; nothing for a BMPString or UniversalString whose length
// is no whole number of characters.
std::optional<std::string> value_text(ByteView der, const Asn1Element& value, bool known_attribute) {
  const int width = known_attribute ? character_width(value.tag) : -1;
  std::string out;
  if (width < 0) {
    out += '#';
    for (std::size_t i = value.at; i < value.end; ++i) hex_byte(out, der[i], "");
    return out;
  }
  const ByteView content = der.subspan(value.content, value.content_end - value.content);
  const std::size_t step = width == 0 ? 1 : static_cast<std::size_t>(width);
  if (content.size() % step) return std::nullopt;
  for (std::size_t i = 0; i < content.size(); i += step) {
    const bool first = i == 0, last = i + step == content.size();
    if (step == 1 && width == 0) {  // UTF-8 as it is, byte by byte
      escaped_byte(out, content[i], first && !last, last);
      continue;
    }
    std::uint32_t c = 0;
    for (std::size_t k = 0; k < step; ++k) c = c << 8 | content[i + k];
    const std::vector<std::uint8_t> bytes = utf8_bytes(c);
    // A character of several bytes is beyond ASCII: each is escaped alike.
    for (std::uint8_t byte : bytes) escaped_byte(out, byte, first && !last, last);
  }
  return out;
}

// libcrypto takes a SEQUENCE or SET of a name with its constructed bit
// clear as well.
bool is_tag(std::uint8_t tag, std::uint8_t constructed) { return (tag | 0x20) == constructed; }

struct Attribute {
  std::size_t rdn = 0;
  std::string type;  // its short name, or its OID
  std::string value;
};

}  // namespace

std::optional<std::string> rfc4514_name(ByteView der) {
  const std::optional<Asn1Element> name = asn1_element(der, 0, der.size());
  if (!name || !is_tag(name->tag, 0x30) || name->end != der.size()) return std::nullopt;
  std::vector<Attribute> attributes;
  std::size_t rdn_number = 0;
  for (std::size_t at = name->content; at < name->content_end; ++rdn_number) {
    const std::optional<Asn1Element> rdn = asn1_element(der, at, name->content_end);
    if (!rdn || !is_tag(rdn->tag, 0x31)) return std::nullopt;
    for (std::size_t p = rdn->content; p < rdn->content_end;) {
      const std::optional<Asn1Element> pair = asn1_element(der, p, rdn->content_end);
      if (!pair || !is_tag(pair->tag, 0x30)) return std::nullopt;
      const std::optional<Asn1Element> type = asn1_element(der, pair->content, pair->content_end);
      if (!type || type->tag != 0x06) return std::nullopt;
      const std::optional<Asn1Element> value = asn1_element(der, type->end, pair->content_end);
      if (!value || value->end != pair->content_end) return std::nullopt;
      const std::string oid = oid_text(der.subspan(type->content, type->content_end - type->content));
      if (oid.empty()) return std::nullopt;
      const std::string shown = short_name(oid);
      const std::optional<std::string> text = value_text(der, *value, !shown.empty());
      if (!text) return std::nullopt;
      attributes.push_back({rdn_number, shown.empty() ? oid : shown, *text});
      p = pair->end;
    }
    at = rdn->end;
  }
  // The last attribute first; '+' between the attributes of one RDN.
  std::string out;
  for (std::size_t i = attributes.size(); i-- > 0;) {
    if (i + 1 < attributes.size()) out += attributes[i].rdn == attributes[i + 1].rdn ? '+' : ',';
    out += attributes[i].type + '=' + attributes[i].value;
  }
  return out;
}

}  // namespace corvanta::pack
