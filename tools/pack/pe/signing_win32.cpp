// Signing in the Windows build: refused before anything is packed. The
// written launcher is signed afterwards with the system's own tool.
#include "pack_error.hpp"
#include "platform.hpp"
#include "signing.hpp"

namespace corvanta::pack {

namespace {

[[noreturn]] void refuse(const SigningOptions& options) {
  throw PackError("--sign-pkcs12 " + platform::utf8_of(options.pkcs12) +
                  ": the Windows build of corvanta-pack does not sign; write the launcher unsigned, then "
                  "sign it with signtool sign /fd sha256 /f FILE.p12 OUT.exe (or osslsigncode)");
}

}  // namespace

void check_signing(const SigningOptions& options) { refuse(options); }

std::string signing_password(const SigningOptions& options) { refuse(options); }

void check_certificate(const SigningOptions& options) { refuse(options); }

std::vector<std::uint8_t> sign_image(ByteView, const SigningOptions& options) { refuse(options); }

}  // namespace corvanta::pack
