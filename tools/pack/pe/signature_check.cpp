/*
 * Compares a signed launcher with the unsigned one it came from and returns the first problem as
 * text, or nothing. The checks run from the outside in: readable headers, the place of the
 * certificate table, the bytes shared with the original, the padding, the form of the signature
 * and last the checksum. The order matters, since the table's bounds, once checked, are what keep
 * the later indexing and subspans inside the file.
 */
#include "signature_check.hpp"

#include <algorithm>
#include <array>

#include "byte_order.hpp"
#include "pack_error.hpp"
#include "pe_image.hpp"

namespace corvanta::pack {

namespace {

constexpr std::uint16_t WIN_CERT_REVISION_2_0 = 0x0200;
constexpr std::uint16_t WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002;
constexpr std::uint64_t WIN_CERTIFICATE_HEADER = 8;
// The DER of OBJECT IDENTIFIER 1.2.840.113549.1.7.2, signedData, which opens
// the ContentInfo of an Authenticode signature.
constexpr std::array<std::uint8_t, 11> SIGNED_DATA = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                                      0xf7, 0x0d, 0x01, 0x07, 0x02};

std::string where(const PeHeaders& headers, std::uint64_t offset) {
  for (const PeSection& s : headers.sections)
    if (offset >= s.raw_offset && offset < std::uint64_t{s.raw_offset} + s.raw_size)
      return "in section " + s.name;
  return offset < headers.size_of_headers ? "in the headers" : "between the sections";
}

// A DER SEQUENCE (of any length form) whose first element is `SIGNED_DATA`.
bool holds_signed_data(ByteView der) {
  if (der.size() < 2 || der[0] != 0x30) return false;
  std::size_t at = 2;
  // In the long form the low seven bits count the length bytes that follow: 30 82 xx xx puts the
  // first element at 4, while a short length leaves it at 2. The length's value is not read.
  if (der[1] & 0x80) at += der[1] & 0x7f;
  return der.size() >= at + SIGNED_DATA.size() && std::equal(SIGNED_DATA.begin(), SIGNED_DATA.end(), der.begin() + at);
}

}  // namespace

std::optional<std::string> signed_image_problem(ByteView signed_image, ByteView unsigned_image) {
  PeHeaders headers;
  // A parse failure is returned like any other problem, so the caller can add which signer left
  // the file.
  try {
    headers = read_pe_headers(signed_image);
  } catch (const PackError& error) {
    return std::string(error.what());
  }
  if (headers.directories.size() <= CERTIFICATE_DIRECTORY || headers.directories[CERTIFICATE_DIRECTORY].size == 0)
    return "it carries no signature (its certificate table entry is empty)";
  // The certificate table's "RVA" is a file offset.
  const std::uint64_t table = headers.directories[CERTIFICATE_DIRECTORY].rva;
  const std::uint64_t size = headers.directories[CERTIFICATE_DIRECTORY].size;
  // Together these prove that the signed file is at least as long as the unsigned one, so the loop
  // below may index both. A 1001-byte launcher can have its table at 1008, with bytes 1001 to 1007
  // as padding.
  if (table < unsigned_image.size() || table % 8 != 0 || table + size != signed_image.size())
    return "its certificate table (" + std::to_string(size) + " bytes at offset " + std::to_string(table) +
           ") is not the signature appended to the " + std::to_string(unsigned_image.size()) +
           "-byte launcher, 8-byte aligned, up to the file's end";
  const std::uint64_t entry = headers.optional + 112 + 8 * CERTIFICATE_DIRECTORY;  // PE32+ data directories
  for (std::uint64_t i = 0; i < unsigned_image.size(); ++i) {
    // The two fields a signer must write: the 4-byte checksum and the 8-byte directory entry, a
    // 4-byte offset and a 4-byte size.
    const bool writable = (i >= headers.checksum_offset() && i < headers.checksum_offset() + 4) ||
                          (i >= entry && i < entry + 8);
    if (!writable && signed_image[i] != unsigned_image[i])
      return "its byte at offset " + std::to_string(i) + " (" + where(headers, i) +
             ") differs from the launcher given to the signer";
  }
  if (std::any_of(signed_image.begin() + unsigned_image.size(), signed_image.begin() + table,
                  [](std::uint8_t b) { return b != 0; }))
    return "the padding before its certificate table is not zero";
  const ByteView certificate = signed_image.subspan(table);
  // A table too small for the header counts as length 0, which fails the first test below before
  // the fields at 4 and 6 are read or the header size is subtracted. The length may be less than
  // the table's size, as entries are padded to 8 bytes.
  const std::uint64_t length = size < WIN_CERTIFICATE_HEADER ? 0 : load_le(certificate, 0, 4);
  if (length < WIN_CERTIFICATE_HEADER || length > size || load_le(certificate, 4, 2) != WIN_CERT_REVISION_2_0 ||
      load_le(certificate, 6, 2) != WIN_CERT_TYPE_PKCS_SIGNED_DATA ||
      !holds_signed_data(certificate.subspan(WIN_CERTIFICATE_HEADER, length - WIN_CERTIFICATE_HEADER)))
    return "its certificate table holds no Authenticode signature (a PKCS#7 SignedData)";
  // The comparison above skipped the checksum field, so a stale value would otherwise go
  // unnoticed.
  if (pe_checksum(signed_image, headers.checksum_offset()) != headers.checksum)
    return "its checksum does not match";
  return std::nullopt;
}

}  // namespace corvanta::pack
