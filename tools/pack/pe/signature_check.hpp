// What a signer may change in a launcher, checked whatever signed it: an
// Authenticode signer appends the signature (a certificate table after the
// image, padded to 8 bytes) and writes only the certificate table entry of
// the headers and the checksum. The signature must be a PKCS#7 SignedData
// the build's reader reads, with a signer, whose SpcIndirectDataContent
// signs the image's Authenticode digest; the signer's cryptography and the
// trust in it are not checked.
#pragma once

#include <optional>
#include <string>

#include "byte_view.hpp"

namespace corvanta::pack {

// Why `signed_image` is not `unsigned_image` with a signature appended (the
// first byte that differs elsewhere, named by the section or header that
// holds it; a certificate table that is missing, misplaced or holds no
// PKCS#7 SignedData with a signer, of this image's digest; a checksum that
// does not match); nothing when it is.
std::optional<std::string> signed_image_problem(ByteView signed_image, ByteView unsigned_image);

}  // namespace corvanta::pack
