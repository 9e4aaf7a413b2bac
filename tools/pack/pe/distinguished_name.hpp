// A certificate's Name (its DER) as text in one form on both builds: RFC
// 4514, written as libcrypto's X509_NAME_print_ex writes it with
// XN_FLAG_RFC2253 (the last part first, short attribute names, '\'
// escapes, each byte beyond ASCII as \XX, a value of an unknown attribute
// or of a type without a text form as '#' and the hex of its DER). The
// Linux build prints names through libcrypto itself; the Windows build
// through this, as crypt32's CertNameToStr quotes values instead.
#pragma once

#include <optional>
#include <string>

#include "bin_reader.hpp"

namespace corvanta::pack {

// The text of the Name `der`; nothing when it is no Name.
std::optional<std::string> rfc4514_name(ByteView der);

}  // namespace corvanta::pack
