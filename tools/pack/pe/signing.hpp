// Authenticode signing of a written launcher through osslsigncode, with a
// PKCS#12 file or with a key on a token (PKCS#11, through OpenSSL's PKCS#11
// engine). The password or PIN never reaches a command line: osslsigncode
// reads it from a pipe on its standard input (signing_password.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "byte_view.hpp"

namespace corvanta::pack {

struct SigningOptions {
  std::filesystem::path pkcs12;                        // certificate and key, or:
  std::optional<std::filesystem::path> pkcs11_module;  // a token's PKCS#11 library,
  std::string key;                                     // the key's pkcs11: URI on it,
  std::string certificate;                             // its certificate: a pkcs11: URI or a file
  std::optional<std::filesystem::path> password_file;  // the password, on its first line ...
  std::optional<std::string> password_env;             // ... or on that of this environment variable
  std::vector<std::string> timestamp_urls;             // RFC 3161 time-stamp servers, tried in order
  std::string description;                             // the program name shown by Windows
  std::optional<std::string> signing_time;             // seconds since 1970, for a reproducible signature
  std::string tool = "osslsigncode";                   // looked up in PATH without a slash
  // Signing by a program instead (sign_command.hpp):
  std::optional<std::string> command;             // --sign-command TEMPLATE, a signer of the user's own
  std::optional<std::string> cert_sha1;           // --sign-cert-sha1, a certificate in a Windows store
  std::optional<std::filesystem::path> signtool;  // --signtool FILE (default: signtool in PATH)
};

// Refuses, before anything is packed, what cannot sign: no PKCS#12 file,
// no PKCS#11 module, a key or certificate URI that is no pkcs11: URI or
// carries the PIN, no certificate file, no password source or two, an
// unreadable password file (or one that is no regular file), an unset
// variable, a time-stamp server that is not http(s), no osslsigncode, no
// PKCS#11 engine. Throws PackError naming the option.
void check_signing(const SigningOptions& options);

// Refuses a certificate that Windows would not accept for code signing:
// one that has expired or is not valid yet, or whose extended key usage
// (when it has one) lacks codeSigning. osslsigncode signs with any of them,
// and its signature then fails to verify. The certificate is read from the
// PKCS#12 file with the password, from the --sign-cert file, or, for one on
// a token, from `trial`: the stub as sign_image signed it, whose signature
// carries the certificate the engine read from the token under the PIN.
// Throws PackError naming the option and the certificate, never the password.
void check_certificate(const SigningOptions& options, ByteView trial);

// The signed image of `image`, by osslsigncode run as run_signer runs a
// signer (signer_process.hpp): on a copy in a private folder, removed on
// return, on failure and on SIGINT, SIGTERM or SIGHUP (which stop
// osslsigncode first, then end this process as they would have), and ended
// with what it started after signer_time_limit() seconds. Throws
// PackError naming the option at fault when osslsigncode's words show it
// (the PIN, the token, the key, the certificate, the module, the time-stamp
// server), and otherwise with what it said; never with the password. With
// time-stamp servers, each is tried twice in their order until one gives a
// time stamp.
std::vector<std::uint8_t> sign_image(ByteView image, const SigningOptions& options);

}  // namespace corvanta::pack
