// signtool with a certificate of the user's or the machine's certificate
// store, named by its SHA-1 thumbprint: signtool finds the key, on a token
// too, and asks for any PIN itself; the packer handles no password.
#include <algorithm>
#include <cctype>

#include "input_file.hpp"
#include "pack_error.hpp"
#include "platform.hpp"
#include "sign_command.hpp"
#include "signer_process.hpp"
#include "timestamp_server.hpp"

namespace corvanta::pack {

namespace {

// A SHA-1 digest is 20 bytes, two hex digits each.
constexpr std::size_t THUMBPRINT_DIGITS = 40;

// The --signtool file wins over PATH. It is made absolute against the packer's current folder, so
// that it names the same file whatever folder signtool is started in.
std::filesystem::path signtool(const SigningOptions& options) {
  if (options.signtool) return std::filesystem::absolute(*options.signtool);
  if (std::optional<std::filesystem::path> found = platform::find_program("signtool")) return *found;
  throw PackError("--sign-cert-sha1: signtool.exe is not in PATH; give it with --signtool FILE (it comes with "
                  "the Windows SDK, e.g. C:\\Program Files (x86)\\Windows Kits\\10\\bin\\<version>\\x64\\signtool.exe)");
}

}  // namespace

void check_signtool(const SigningOptions& options) {
  if (!options.cert_sha1) throw PackError("--signtool: for --sign-cert-sha1 THUMBPRINT");
  const std::string& thumbprint = *options.cert_sha1;
  if (thumbprint.size() != THUMBPRINT_DIGITS ||
      !std::all_of(thumbprint.begin(), thumbprint.end(), [](unsigned char c) { return std::isxdigit(c); }))
    throw PackError("--sign-cert-sha1 " + thumbprint +
                    ": give the certificate's SHA-1 thumbprint, 40 hex digits with no spaces (certmgr.msc shows "
                    "it under Details, Thumbprint)");
  check_timestamp_urls(options.timestamp_urls);
  if (options.signtool) check_regular_input(*options.signtool, "--signtool");
  const std::filesystem::path program = signtool(options);
  if (std::optional<std::string> problem = platform::signer_program_problem(program))
    throw PackError((options.signtool ? "--signtool " + platform::utf8_of(*options.signtool)
                                      : "--sign-cert-sha1: " + platform::utf8_of(program)) +
                    ": " + *problem);
}

std::vector<std::string> signtool_command(const SigningOptions& options, const std::string& file) {
  std::vector<std::string> words = {platform::utf8_of(signtool(options)), "sign", "/sha1", *options.cert_sha1,
                                    "/fd", "sha256"};
  if (!options.description.empty()) words.insert(words.end(), {"/d", options.description});
  if (!options.timestamp_urls.empty())
    words.insert(words.end(), {"/tr", options.timestamp_urls.front(), "/td", "sha256"});
  words.push_back(file);
  return words;
}

}  // namespace corvanta::pack
