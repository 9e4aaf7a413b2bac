// The Windows build's certificate names against libcrypto's, which the Linux
// build prints: the same text for every escape, string type, attribute and
// RDN shape, and nothing for bytes that are no Name.
#include "distinguished_name.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace corvanta::pack {
namespace {

struct Part {
  std::string oid;
  int type;           // V_ASN1_UTF8STRING, ...
  std::string bytes;  // the content as stored
  bool same_rdn = false;
};

std::vector<std::uint8_t> der_of(const std::vector<Part>& parts) {
  X509_NAME* name = X509_NAME_new();
  for (const Part& part : parts) {
    ASN1_OBJECT* oid = OBJ_txt2obj(part.oid.c_str(), 1);
    EXPECT_NE(oid, nullptr) << part.oid;
    EXPECT_EQ(X509_NAME_add_entry_by_OBJ(name, oid, part.type,
                                         reinterpret_cast<const unsigned char*>(part.bytes.data()),
                                         static_cast<int>(part.bytes.size()), -1, part.same_rdn ? -1 : 0),
              1)
        << part.oid;
    ASN1_OBJECT_free(oid);
  }
  unsigned char* der = nullptr;
  const int size = i2d_X509_NAME(name, &der);
  EXPECT_GT(size, 0);
  std::vector<std::uint8_t> bytes(der, der + (size > 0 ? size : 0));
  OPENSSL_free(der);
  X509_NAME_free(name);
  return bytes;
}

// What the Linux build prints for the Name `der`, read back as a
// certificate's subject is.
std::string libcrypto_text(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(name, nullptr);
  if (!name) return "(libcrypto cannot read it)";
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  X509_NAME_free(name);
  return text;
}

void expect_as_libcrypto(const std::vector<Part>& parts, const std::string& what) {
  const std::vector<std::uint8_t> der = der_of(parts);
  const std::optional<std::string> text = rfc4514_name(der);
  ASSERT_TRUE(text.has_value()) << what;
  EXPECT_EQ(*text, libcrypto_text(der)) << what;
}

constexpr const char* CN = "2.5.4.3";

TEST(DistinguishedName, ReadsAsLibcryptoPrintsIt) {
  const std::string bmp_grusse("\0G\0r\0\xfc\0\xdf\0e", 10);
  const std::string universal_smile("\0\0\0a\0\x01\xf6\x00\0\0\0b", 12);
  // (case, the name's parts in their order in the DER)
  const std::vector<std::pair<std::string, std::vector<Part>>> cases = {
      {"the signer", {{CN, V_ASN1_UTF8STRING, "Corvanta Test Signer"}}},
      {"three parts, a company's signer",
       {{"2.5.4.6", V_ASN1_PRINTABLESTRING, "DE"}, {"2.5.4.10", V_ASN1_UTF8STRING, "Example Corp"},
        {CN, V_ASN1_UTF8STRING, "Example Corp Code Signing"}}},
      {"RFC 2253's specials", {{CN, V_ASN1_UTF8STRING, "a,b+c\"d\\e<f>g;h=i"}}},
      {"a '#' first", {{CN, V_ASN1_UTF8STRING, "#1 signer"}}},
      {"'#' alone", {{CN, V_ASN1_UTF8STRING, "#"}}},
      {"'#' last", {{CN, V_ASN1_UTF8STRING, "signer #"}}},
      {"spaces at both ends", {{CN, V_ASN1_UTF8STRING, "  two  "}}},
      {"a space alone", {{CN, V_ASN1_UTF8STRING, " "}}},
      {"controls", {{CN, V_ASN1_UTF8STRING, std::string("a\0b\x01\x1f\x7f", 6)}}},
      {"UTF-8 beyond ASCII and the BMP", {{CN, V_ASN1_UTF8STRING, "Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80"}}},
      {"a BMPString", {{CN, V_ASN1_BMPSTRING, bmp_grusse}}},
      {"a UniversalString beyond the BMP", {{CN, V_ASN1_UNIVERSALSTRING, universal_smile}}},
      {"a T61String of Latin-1", {{CN, V_ASN1_T61STRING, "M\xfcller, \xa0"}}},
      {"an IA5String and a NumericString",
       {{"1.2.840.113549.1.9.1", V_ASN1_IA5STRING, "a@b.example"}, {"2.5.4.5", V_ASN1_NUMERICSTRING, "0123"}}},
      {"several attributes in one RDN",
       {{"2.5.4.10", V_ASN1_UTF8STRING, "O"}, {"2.5.4.11", V_ASN1_UTF8STRING, "unit a"},
        {CN, V_ASN1_UTF8STRING, "x", true}, {"0.9.2342.19200300.100.1.1", V_ASN1_UTF8STRING, "y+z", true}}},
      {"an attribute libcrypto does not know", {{"1.2.3.4.5", V_ASN1_UTF8STRING, "opaque"}, {CN, 12, "c"}}},
      {"no attribute at all", {}},
  };
  for (const auto& [what, parts] : cases) expect_as_libcrypto(parts, what);
}

// Values of types a name's string types leave out, put in the DER by hand:
// the ones libcrypto reads are shown as '#' and their DER.
TEST(DistinguishedName, ShowsOtherValueTypesAsLibcryptoDoes) {
  // (case, the value's DER)
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
      {"a SEQUENCE", {0x30, 0x03, 0x02, 0x01, 0x05}}, {"a VideotexString", {0x15, 0x01, 'v'}},
      {"a GeneralString", {0x1b, 0x01, 'g'}},        {"a GraphicString", {0x19, 0x01, 'g'}},
      {"a UTCTime", {0x17, 0x03, '2', '3', 'Z'}},     {"an OCTET STRING", {0x04, 0x01, 0x00}},
      {"a BIT STRING", {0x03, 0x02, 0x00, 0xff}},
  };
  int read_by_libcrypto = 0;
  for (const auto& [what, value] : cases) {
    std::vector<std::uint8_t> pair = {0x06, 0x03, 0x55, 0x04, 0x03};
    pair.insert(pair.end(), value.begin(), value.end());
    pair.insert(pair.begin(), {0x30, static_cast<std::uint8_t>(pair.size())});
    pair.insert(pair.begin(), {0x31, static_cast<std::uint8_t>(pair.size())});
    pair.insert(pair.begin(), {0x30, static_cast<std::uint8_t>(pair.size())});
    const unsigned char* p = pair.data();
    X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(pair.size()));
    if (!name) continue;  // no certificate with it reaches the Linux build's printing
    X509_NAME_free(name);
    ++read_by_libcrypto;
    EXPECT_EQ(rfc4514_name(pair).value_or("(none)"), libcrypto_text(pair)) << what;
  }
  EXPECT_GE(read_by_libcrypto, 2);
}

TEST(DistinguishedName, EscapesEachByteAsLibcryptoDoes) {
  for (int byte = 0; byte < 256; ++byte) {
    const std::string c(1, static_cast<char>(byte));
    for (const std::string& value : {c, c + "x", "x" + c + "x", "x" + c}) {
      expect_as_libcrypto({{CN, V_ASN1_T61STRING, value}}, "T61String byte " + std::to_string(byte));
      if (byte < 0x80) expect_as_libcrypto({{CN, V_ASN1_UTF8STRING, value}}, "UTF8String byte " + std::to_string(byte));
    }
  }
}

// Each object identifier libcrypto knows, and some it does not, as a
// name's attribute.
TEST(DistinguishedName, NamesEachAttributeAsLibcryptoDoes) {
  int known = 0;
  for (int nid = 1; nid < 4096; ++nid) {
    const ASN1_OBJECT* object = OBJ_nid2obj(nid);
    char oid[256];
    if (!object || OBJ_obj2txt(oid, sizeof oid, object, 1) <= 0) continue;
    ++known;
    expect_as_libcrypto({{oid, V_ASN1_UTF8STRING, "v"}}, oid);
  }
  EXPECT_GT(known, 1000);
  for (const char* unknown : {"1.2.3.4", "2.5.4.200", "1.3.6.1.4.1.99999.1", "2.999.1234567890123"})
    expect_as_libcrypto({{unknown, V_ASN1_UTF8STRING, "v"}}, unknown);
}

// libcrypto reads a name's SEQUENCE with its constructed bit clear.
TEST(DistinguishedName, ReadsWhatLibcryptoReadsWithAPrimitiveTag) {
  const std::vector<std::uint8_t> good = der_of({{CN, V_ASN1_UTF8STRING, "Signer"}});
  int read_by_libcrypto = 0;
  for (std::size_t at : {0, 2, 4}) {  // the Name, its RDN, the attribute
    std::vector<std::uint8_t> der = good;
    der[at] &= ~0x20;
    const unsigned char* p = der.data();
    X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
    if (!name) continue;
    X509_NAME_free(name);
    ++read_by_libcrypto;
    EXPECT_EQ(rfc4514_name(der).value_or("(none)"), libcrypto_text(der)) << at;
  }
  EXPECT_GE(read_by_libcrypto, 1);
}

TEST(DistinguishedName, RefusesBytesThatAreNoName) {
  const std::vector<std::uint8_t> good = der_of({{CN, V_ASN1_UTF8STRING, "Signer"}});
  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1);
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  std::vector<std::uint8_t> no_sequence = good;
  no_sequence[0] = 0x31;
  std::vector<std::uint8_t> no_set = good;
  no_set[2] = 0x30;
  std::vector<std::uint8_t> no_oid = good;
  no_oid[6] = 0x04;
  const std::vector<std::uint8_t> odd_bmp = {0x30, 0x0c, 0x31, 0x0a, 0x30, 0x08, 0x06, 0x03,
                                             0x55, 0x04, 0x03, 0x1e, 0x01, 0x41};
  const std::vector<std::uint8_t> empty_oid = {0x30, 0x09, 0x31, 0x07, 0x30, 0x05, 0x06, 0x00, 0x0c, 0x01, 0x41};
  const std::vector<std::uint8_t> no_value = {0x30, 0x09, 0x31, 0x07, 0x30, 0x05, 0x06, 0x03, 0x55, 0x04, 0x03};
  // (case, bytes)
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
      {"nothing", {}},          {"cut short", truncated}, {"a byte past its end", trailing},
      {"a SET outside", no_sequence}, {"an RDN that is no SET", no_set}, {"a type that is no OID", no_oid},
      {"a BMPString of an odd length", odd_bmp}, {"an empty OID", empty_oid}, {"no value", no_value},
  };
  ASSERT_TRUE(rfc4514_name(good).has_value());
  for (const auto& [what, bytes] : cases) EXPECT_EQ(rfc4514_name(bytes), std::nullopt) << what;
}

}  // namespace
}  // namespace corvanta::pack
