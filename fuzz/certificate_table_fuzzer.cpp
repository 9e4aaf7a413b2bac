// A certificate table of any bytes appended to a small PE image, as a
// signer would append one: the readers of the table and of its PKCS#7
// (libcrypto's, as `info` and `diff` use it; the packer's own walker of
// the Authenticode content, which the Windows build's crypt32 reader shares
// with it) and the check of a signer's result each refuse it with a
// PackError or take it. What the check takes, the readers must read, with a
// signer, signing the image's digest. The signer's name as the Windows
// build writes it (rfc4514_name) is libcrypto's, which the Linux build
// prints.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "authenticode.hpp"
#include "distinguished_name.hpp"
#include "launcher_info.hpp"
#include "pack_error.hpp"
#include "pe_image.hpp"
#include "reference.hpp"
#include "signature_check.hpp"

namespace {

using namespace corvanta::pack;

void put(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// 1 KiB: the headers (PE32+, x86-64, sixteen data directories) and one
// .text section of 512 bytes, byte i holding i & 0xff. fuzz/make-seeds
// builds the same image for the digests of its seeds.
std::vector<std::uint8_t> small_image() {
  std::vector<std::uint8_t> image(0x400, 0);
  image[0] = 'M';
  image[1] = 'Z';
  put(image, 0x3C, 0x40, 4);
  std::memcpy(image.data() + 0x40, "PE\0\0", 4);
  put(image, 0x44, 0x8664, 2);      // machine
  put(image, 0x46, 1, 2);           // sections
  put(image, 0x54, 0xF0, 2);        // optional header size
  put(image, 0x56, 0x22, 2);        // executable, large address aware
  const std::size_t optional = 0x58;
  put(image, optional, 0x20B, 2);   // PE32+
  put(image, optional + 32, 0x1000, 4);
  put(image, optional + 36, 0x200, 4);
  put(image, optional + 56, 0x2000, 4);
  put(image, optional + 60, 0x200, 4);
  put(image, optional + 68, 2, 2);  // GUI
  put(image, optional + 108, 16, 4);
  const std::size_t section = optional + 0xF0;
  std::memcpy(image.data() + section, ".text", 5);
  put(image, section + 8, 0x200, 4);
  put(image, section + 12, 0x1000, 4);
  put(image, section + 16, 0x200, 4);
  put(image, section + 20, 0x200, 4);
  put(image, section + 36, 0x60000020, 4);
  for (std::size_t i = 0x200; i < 0x400; ++i) image[i] = static_cast<std::uint8_t>(i);
  put(image, optional + 64, pe_checksum(image, optional + 64), 4);
  return image;
}

// The subject of the signer's certificate `der`, as its DER.
std::vector<std::uint8_t> subject_der(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  std::vector<std::uint8_t> name;
  unsigned char* bytes = nullptr;
  if (certificate)
    if (const int size = i2d_X509_NAME(X509_get_subject_name(certificate), &bytes); size > 0)
      name.assign(bytes, bytes + size);
  OPENSSL_free(bytes);
  X509_free(certificate);
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::uint8_t> image = small_image();
  std::vector<std::uint8_t> file = image;
  file.insert(file.end(), data, data + size);
  const PeHeaders unsigned_headers = read_pe_headers(image);
  const std::uint64_t entry = certificate_entry_offset(unsigned_headers);
  put(file, entry, image.size(), 4);
  put(file, entry + 4, size, 4);
  put(file, unsigned_headers.checksum_offset(), pe_checksum(file, unsigned_headers.checksum_offset()), 4);
  const PeHeaders headers = read_pe_headers(file);

  bool read = false;
  try {
    const SignatureInfo info = read_signature(file, headers);
    read = info.details_read;
    if (!info.signer_certificate.empty())
      fuzz::check(corvanta::pack::rfc4514_name(subject_der(info.signer_certificate)) == info.subject,
                  "the Windows build would name the signer otherwise than libcrypto");
  } catch (const PackError&) {
  }
  try {
    if (std::optional<corvanta::ByteView> pkcs7 = signed_data_in(file, headers)) {
      signed_digest(*pkcs7);
      tst_info_time(*pkcs7);
    }
  } catch (const PackError&) {
  }
  if (!signed_image_problem(file, image)) {
    fuzz::check(read, "a signature the check takes is one the reader cannot read");
    const SignedDigest signed_digest = corvanta::pack::signed_digest(*signed_data_in(file, headers));
    fuzz::check(signed_digest.signers > 0, "a signature the check takes has no signer");
    fuzz::check(digest_of(*digest_algorithm_of(signed_digest.algorithm), authenticode_parts(file, headers)) ==
                    signed_digest.digest,
                "a signature the check takes signs another digest");
  }
  return 0;
}
