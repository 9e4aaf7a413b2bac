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

// A password for a --sign-command, which reads it on its standard input.
std::string signing_password(const SigningOptions& options) {
  std::string password;
  if (options.password_env) {
    password = platform::environment(options.password_env->c_str()).value_or("");
  } else if (options.password_file) {
    const std::vector<std::uint8_t> bytes = read_file(*options.password_file, "--password-file");
    password.assign(bytes.begin(), bytes.end());
  }
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  return password;
}

void check_certificate(const SigningOptions& options, ByteView) { refuse(options); }

std::vector<std::uint8_t> sign_image(ByteView, const SigningOptions& options) { refuse(options); }

}  // namespace corvanta::pack
