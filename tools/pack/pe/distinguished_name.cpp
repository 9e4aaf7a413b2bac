#include "distinguished_name.hpp"

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "authenticode.hpp"

namespace corvanta::pack {

namespace {

struct ShortName {
  const char* oid;
  const char* name;
};

// The attribute names libcrypto prints for the name arcs (X.520's 2.5.4,
// PKCS #9, the pilot directory's 0.9.2342.19200300.100.1, Microsoft's
// jurisdiction of incorporation); any other attribute is shown by its OID.
constexpr ShortName SHORT_NAMES[] = {
    {"2.5.4.3", "CN"}, {"2.5.4.4", "SN"}, {"2.5.4.5", "serialNumber"}, {"2.5.4.6", "C"}, {"2.5.4.7", "L"},
    {"2.5.4.8", "ST"}, {"2.5.4.9", "street"}, {"2.5.4.10", "O"}, {"2.5.4.11", "OU"}, {"2.5.4.12", "title"},
    {"2.5.4.13", "description"}, {"2.5.4.14", "searchGuide"}, {"2.5.4.15", "businessCategory"},
    {"2.5.4.16", "postalAddress"}, {"2.5.4.17", "postalCode"}, {"2.5.4.18", "postOfficeBox"},
    {"2.5.4.19", "physicalDeliveryOfficeName"}, {"2.5.4.20", "telephoneNumber"}, {"2.5.4.21", "telexNumber"},
    {"2.5.4.22", "teletexTerminalIdentifier"}, {"2.5.4.23", "facsimileTelephoneNumber"}, {"2.5.4.24", "x121Address"},
    {"2.5.4.25", "internationaliSDNNumber"}, {"2.5.4.26", "registeredAddress"}, {"2.5.4.27", "destinationIndicator"},
    {"2.5.4.28", "preferredDeliveryMethod"}, {"2.5.4.29", "presentationAddress"},
    {"2.5.4.30", "supportedApplicationContext"}, {"2.5.4.31", "member"}, {"2.5.4.32", "owner"},
    {"2.5.4.33", "roleOccupant"}, {"2.5.4.34", "seeAlso"}, {"2.5.4.35", "userPassword"},
    {"2.5.4.36", "userCertificate"}, {"2.5.4.37", "cACertificate"}, {"2.5.4.38", "authorityRevocationList"},
    {"2.5.4.39", "certificateRevocationList"}, {"2.5.4.40", "crossCertificatePair"}, {"2.5.4.41", "name"},
    {"2.5.4.42", "GN"}, {"2.5.4.43", "initials"}, {"2.5.4.44", "generationQualifier"},
    {"2.5.4.45", "x500UniqueIdentifier"}, {"2.5.4.46", "dnQualifier"}, {"2.5.4.47", "enhancedSearchGuide"},
    {"2.5.4.48", "protocolInformation"}, {"2.5.4.49", "distinguishedName"}, {"2.5.4.50", "uniqueMember"},
    {"2.5.4.51", "houseIdentifier"}, {"2.5.4.52", "supportedAlgorithms"}, {"2.5.4.53", "deltaRevocationList"},
    {"2.5.4.54", "dmdName"}, {"2.5.4.65", "pseudonym"}, {"2.5.4.72", "role"}, {"2.5.4.97", "organizationIdentifier"},
    {"2.5.4.98", "c3"}, {"2.5.4.99", "n3"}, {"2.5.4.100", "dnsName"}, {"1.2.840.113549.1.9.1", "emailAddress"},
    {"1.2.840.113549.1.9.2", "unstructuredName"}, {"1.2.840.113549.1.9.3", "contentType"},
    {"1.2.840.113549.1.9.4", "messageDigest"}, {"1.2.840.113549.1.9.5", "signingTime"},
    {"1.2.840.113549.1.9.6", "countersignature"}, {"1.2.840.113549.1.9.7", "challengePassword"},
    {"1.2.840.113549.1.9.8", "unstructuredAddress"}, {"1.2.840.113549.1.9.9", "extendedCertificateAttributes"},
    {"1.2.840.113549.1.9.14", "extReq"}, {"1.2.840.113549.1.9.15", "SMIME-CAPS"}, {"1.2.840.113549.1.9.16", "SMIME"},
    {"1.2.840.113549.1.9.20", "friendlyName"}, {"1.2.840.113549.1.9.21", "localKeyID"},
    {"0.9.2342.19200300.100.1.1", "UID"}, {"0.9.2342.19200300.100.1.2", "textEncodedORAddress"},
    {"0.9.2342.19200300.100.1.3", "mail"}, {"0.9.2342.19200300.100.1.4", "info"},
    {"0.9.2342.19200300.100.1.5", "favouriteDrink"}, {"0.9.2342.19200300.100.1.6", "roomNumber"},
    {"0.9.2342.19200300.100.1.7", "photo"}, {"0.9.2342.19200300.100.1.8", "userClass"},
    {"0.9.2342.19200300.100.1.9", "host"}, {"0.9.2342.19200300.100.1.10", "manager"},
    {"0.9.2342.19200300.100.1.11", "documentIdentifier"}, {"0.9.2342.19200300.100.1.12", "documentTitle"},
    {"0.9.2342.19200300.100.1.13", "documentVersion"}, {"0.9.2342.19200300.100.1.14", "documentAuthor"},
    {"0.9.2342.19200300.100.1.15", "documentLocation"}, {"0.9.2342.19200300.100.1.20", "homeTelephoneNumber"},
    {"0.9.2342.19200300.100.1.21", "secretary"}, {"0.9.2342.19200300.100.1.22", "otherMailbox"},
    {"0.9.2342.19200300.100.1.23", "lastModifiedTime"}, {"0.9.2342.19200300.100.1.24", "lastModifiedBy"},
    {"0.9.2342.19200300.100.1.25", "DC"}, {"0.9.2342.19200300.100.1.26", "aRecord"},
    {"0.9.2342.19200300.100.1.27", "pilotAttributeType27"}, {"0.9.2342.19200300.100.1.28", "mXRecord"},
    {"0.9.2342.19200300.100.1.29", "nSRecord"}, {"0.9.2342.19200300.100.1.30", "sOARecord"},
    {"0.9.2342.19200300.100.1.31", "cNAMERecord"}, {"0.9.2342.19200300.100.1.37", "associatedDomain"},
    {"0.9.2342.19200300.100.1.38", "associatedName"}, {"0.9.2342.19200300.100.1.39", "homePostalAddress"},
    {"0.9.2342.19200300.100.1.40", "personalTitle"}, {"0.9.2342.19200300.100.1.41", "mobileTelephoneNumber"},
    {"0.9.2342.19200300.100.1.42", "pagerTelephoneNumber"}, {"0.9.2342.19200300.100.1.43", "friendlyCountryName"},
    {"0.9.2342.19200300.100.1.44", "uid"}, {"0.9.2342.19200300.100.1.45", "organizationalStatus"},
    {"0.9.2342.19200300.100.1.46", "janetMailbox"}, {"0.9.2342.19200300.100.1.47", "mailPreferenceOption"},
    {"0.9.2342.19200300.100.1.48", "buildingName"}, {"0.9.2342.19200300.100.1.49", "dSAQuality"},
    {"0.9.2342.19200300.100.1.50", "singleLevelQuality"}, {"0.9.2342.19200300.100.1.51", "subtreeMinimumQuality"},
    {"0.9.2342.19200300.100.1.52", "subtreeMaximumQuality"}, {"0.9.2342.19200300.100.1.53", "personalSignature"},
    {"0.9.2342.19200300.100.1.54", "dITRedirect"}, {"0.9.2342.19200300.100.1.55", "audio"},
    {"0.9.2342.19200300.100.1.56", "documentPublisher"}, {"1.3.6.1.4.1.311.60.2.1.1", "jurisdictionL"},
    {"1.3.6.1.4.1.311.60.2.1.2", "jurisdictionST"}, {"1.3.6.1.4.1.311.60.2.1.3", "jurisdictionC"},
};

std::string short_name(const std::string& oid) {
  for (const ShortName& entry : SHORT_NAMES)
    if (oid == entry.oid) return entry.name;
  return {};
}

// Bytes per character of a string type's content (0: UTF-8, taken byte by
// byte), or -1 for a type without a text form, whose DER is shown in hex.
int character_width(std::uint8_t tag) {
  switch (tag) {
    case 0x0C: return 0;                                        // UTF8String
    case 0x12: case 0x13: case 0x14: case 0x16: case 0x17: case 0x18: case 0x1A: return 1;  // Latin-1 text
    case 0x1C: return 4;                                        // UniversalString
    case 0x1E: return 2;                                        // BMPString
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

struct Attribute {
  std::size_t rdn = 0;
  std::string type;  // its short name, or its OID
  std::string value;
};

}  // namespace

std::optional<std::string> rfc4514_name(ByteView der) {
  const std::optional<Asn1Element> name = asn1_element(der, 0, der.size());
  if (!name || name->tag != 0x30 || name->end != der.size()) return std::nullopt;
  std::vector<Attribute> attributes;
  std::size_t rdn_number = 0;
  for (std::size_t at = name->content; at < name->content_end; ++rdn_number) {
    const std::optional<Asn1Element> rdn = asn1_element(der, at, name->content_end);
    if (!rdn || rdn->tag != 0x31) return std::nullopt;
    for (std::size_t p = rdn->content; p < rdn->content_end;) {
      const std::optional<Asn1Element> pair = asn1_element(der, p, rdn->content_end);
      if (!pair || pair->tag != 0x30) return std::nullopt;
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
