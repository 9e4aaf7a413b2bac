// The Linux build has no certificate store and no signtool: a certificate
// of a Windows store signs on the Windows build.
#include "pack_error.hpp"
#include "sign_command.hpp"

namespace corvanta::pack {

void check_signtool(const SigningOptions& options) {
  throw PackError(std::string(options.cert_sha1 ? "--sign-cert-sha1" : "--signtool") +
                  ": for the Windows build of corvanta-pack, which signs with a certificate of the Windows "
                  "certificate store through signtool; here, sign with --sign-pkcs12 FILE or --sign-command TEMPLATE");
}

std::vector<std::string> signtool_command(const SigningOptions& options, const std::string&) {
  check_signtool(options);
  return {};
}

}  // namespace corvanta::pack
