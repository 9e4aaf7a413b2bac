// The Windows build of the packer has no libcrypto: it tells a signed file
// from an unsigned one and leaves the PKCS#7 unread.
#include "launcher_info.hpp"
#include "pack_error.hpp"

namespace corvanta::pack {

SignatureInfo read_signature(ByteView file, const PeHeaders& headers) {
  SignatureInfo info;
  if (headers.directories.size() <= CERTIFICATE_DIRECTORY) return info;
  const DataDirectory table = headers.directories[CERTIFICATE_DIRECTORY];
  if (table.size == 0) return info;
  if (std::uint64_t{table.rva} + table.size > file.size())
    throw PackError("not a valid launcher: the certificate table runs past the end of the file");
  info.present = true;
  return info;
}

}  // namespace corvanta::pack
