// The Windows build of the packer has no libcrypto: it tells a signed file
// from an unsigned one and leaves the PKCS#7 unread.
#include "launcher_info.hpp"

namespace corvanta::pack {

SignatureInfo read_signature(ByteView file, const PeHeaders& headers) {
  SignatureInfo info;
  info.present = certificate_table(file, headers).has_value();
  return info;
}

}  // namespace corvanta::pack
