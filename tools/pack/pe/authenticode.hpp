// What an Authenticode signature signs, read by the packer's own ASN.1
// walker on both builds: the PKCS#7 SignedData's SpcIndirectDataContent
// (the digest of the image it was made for) and its signers, and the bytes
// of a PE file that digest covers. libcrypto and crypt32 read the rest of a
// signature (signature_reader_*); this part is the same code on Linux and
// Windows, so both builds take and refuse the same signatures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "byte_view.hpp"
#include "pe_image.hpp"

namespace corvanta::pack {

// One BER element: its first tag byte, where it starts, and where its
// content and the whole element end. DER's definite lengths and BER's indefinite length (a
// constructed element closed by two zero bytes) are both read.
struct Asn1Element {
  std::uint8_t tag = 0;
  std::size_t at = 0, content = 0, content_end = 0, end = 0;
};

// The element starting at `at`, within `bytes` up to `limit`; nothing when
// it does not fit there or nests deeper than any signature does.
std::optional<Asn1Element> asn1_element(ByteView bytes, std::size_t at, std::size_t limit);

// "1.3.6.1.4.1.311.2.1.4" for the content of an OBJECT IDENTIFIER; empty
// for one that is malformed.
std::string oid_text(ByteView content);

enum class DigestAlgorithm { sha1, sha256, sha384, sha512 };

// The algorithm an OID names, among those Authenticode signs with.
std::optional<DigestAlgorithm> digest_algorithm_of(const std::string& oid);

struct SignedDigest {
  std::string algorithm;             // its OID, dotted
  std::vector<std::uint8_t> digest;  // SpcIndirectDataContent's messageDigest
  std::size_t signers = 0;           // the SignerInfos of the SignedData
};

// What the PKCS#7 ContentInfo `pkcs7` signs; throws PackError ("the
// signature cannot be read: ...") for one that is no SignedData of an
// SpcIndirectDataContent.
SignedDigest signed_digest(ByteView pkcs7);

// The genTime element (its DER) of an RFC 3161 TSTInfo, the fifth of its
// sequence; throws PackError as signed_digest does.
ByteView tst_info_time(ByteView tst_info);

// Where the certificate table's entry of the data directories lies.
std::uint64_t certificate_entry_offset(const PeHeaders& headers);

// The bytes of `file` its Authenticode digest covers, in order: everything
// up to the certificate table (to the end of the file without one) less the
// checksum field and the certificate table's entry.
std::vector<ByteView> authenticode_parts(ByteView file, const PeHeaders& headers);

// The digest of `parts`, one after another (libcrypto on Linux, CNG on
// Windows); throws PackError when the system cannot compute it.
std::vector<std::uint8_t> digest_of(DigestAlgorithm algorithm, const std::vector<ByteView>& parts);

}  // namespace corvanta::pack
