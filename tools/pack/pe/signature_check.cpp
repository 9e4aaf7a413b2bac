#include "signature_check.hpp"

#include <algorithm>

#include "authenticode.hpp"
#include "byte_order.hpp"
#include "launcher_info.hpp"
#include "pack_error.hpp"
#include "pe_image.hpp"

namespace corvanta::pack {

namespace {

constexpr std::uint16_t WIN_CERT_REVISION_2_0 = 0x0200;
constexpr std::uint16_t WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002;
constexpr std::uint64_t WIN_CERTIFICATE_HEADER = 8;

std::string where(const PeHeaders& headers, std::uint64_t offset) {
  for (const PeSection& s : headers.sections)
    if (offset >= s.raw_offset && offset < std::uint64_t{s.raw_offset} + s.raw_size)
      return "in section " + s.name;
  return offset < headers.size_of_headers ? "in the headers" : "between the sections";
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) text += {digits[b >> 4], digits[b & 15]};
  return text;
}

// Why the PKCS#7 in `image`'s certificate table is no signature of the
// image: the build's own reader (libcrypto, crypt32) cannot read it as
// `info` does, it has no signer, or the digest its SpcIndirectDataContent
// signs is not the image's Authenticode digest.
std::optional<std::string> signature_problem(ByteView image, const PeHeaders& headers) {
  try {
    const ByteView pkcs7 = *signed_data_in(image, headers);
    read_signature(image, headers);
    const SignedDigest signed_digest = corvanta::pack::signed_digest(pkcs7);
    if (signed_digest.signers == 0) return "the signature cannot be read: the PKCS#7 has no signer";
    const std::optional<DigestAlgorithm> algorithm = digest_algorithm_of(signed_digest.algorithm);
    if (!algorithm)
      return "its signature's digest algorithm " + signed_digest.algorithm +
             " is none the packer computes (SHA-1, SHA-256, SHA-384, SHA-512)";
    const std::vector<std::uint8_t> digest = digest_of(*algorithm, authenticode_parts(image, headers));
    if (digest != signed_digest.digest)
      return "its signature is not of this launcher: it signs the digest " + hex(signed_digest.digest) +
             ", the launcher's Authenticode digest is " + hex(digest);
  } catch (const PackError& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> signed_image_problem(ByteView signed_image, ByteView unsigned_image) {
  PeHeaders headers;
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
  if (table < unsigned_image.size() || table % 8 != 0 || table + size != signed_image.size())
    return "its certificate table (" + std::to_string(size) + " bytes at offset " + std::to_string(table) +
           ") is not the signature appended to the " + std::to_string(unsigned_image.size()) +
           "-byte launcher, 8-byte aligned, up to the file's end";
  const std::uint64_t entry = certificate_entry_offset(headers);
  for (std::uint64_t i = 0; i < unsigned_image.size(); ++i) {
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
  const std::uint64_t length = size < WIN_CERTIFICATE_HEADER ? 0 : load_le(certificate, 0, 4);
  if (length < WIN_CERTIFICATE_HEADER || length > size || load_le(certificate, 4, 2) != WIN_CERT_REVISION_2_0 ||
      load_le(certificate, 6, 2) != WIN_CERT_TYPE_PKCS_SIGNED_DATA)
    return "its certificate table holds no Authenticode signature (a PKCS#7 SignedData)";
  if (std::optional<std::string> problem = signature_problem(signed_image, headers)) return problem;
  if (pe_checksum(signed_image, headers.checksum_offset()) != headers.checksum)
    return "its checksum does not match";
  return std::nullopt;
}

}  // namespace corvanta::pack
