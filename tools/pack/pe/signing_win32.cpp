// Signing with a PKCS#12 file in the Windows build: refused before anything
// is packed. The Windows build signs through signtool with a certificate of
// the certificate store, or through a command (sign_command.hpp).
#include "input_file.hpp"
#include "pack_error.hpp"
#include "platform.hpp"
#include "signing.hpp"

namespace corvanta::pack {

namespace {

[[noreturn]] void refuse(const SigningOptions& options) {
  throw PackError("--sign-pkcs12 " + platform::utf8_of(options.pkcs12) +
                  ": the Windows build of corvanta-pack does not sign with a PKCS#12 file; import it into "
                  "your certificate store and give --sign-cert-sha1 THUMBPRINT, or sign with --sign-command");
}

}  // namespace

void check_signing(const SigningOptions& options) { refuse(options); }

void check_certificate(const SigningOptions& options, ByteView) { refuse(options); }

std::vector<std::uint8_t> sign_image(ByteView, const SigningOptions& options) { refuse(options); }

}  // namespace corvanta::pack
