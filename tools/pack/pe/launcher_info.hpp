// What a built launcher is, read from its file alone: the version block, the
// install folder, the manifest's execution level, the archive, the stub it
// was made from and its signature. What `corvanta-pack info` prints and
// `diff` compares.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "byte_view.hpp"
#include "md5.hpp"
#include "pe_image.hpp"
#include "version_block.hpp"

namespace corvanta::pack {

// The Authenticode signature in a file's certificate table.
struct SignatureInfo {
  bool present = false;
  // Whether the PKCS#7 was parsed (libcrypto on Linux, crypt32 on
  // Windows): both builds do when one is present.
  bool details_read = false;
  std::string subject;           // the signer's certificate, RFC 2253 ("CN=...,O=...")
  std::string digest_algorithm;  // of the signature's message digest, as OpenSSL names it: "sha256"
  std::string signing_time;      // the signer's own claim, "2023-11-14T22:13:20Z"; empty when none
  std::string time_stamp;        // a time-stamp authority's countersignature or RFC 3161 token; empty when none
  std::vector<std::uint8_t> signer_certificate;  // the signer's certificate (DER) as the signature carries it
};

struct LauncherInfo {
  std::optional<VersionInfo> version;  // nothing without an RT_VERSION resource
  std::string install_folder;          // UTF-8 (an unpaired surrogate shown as U+FFFD)
  bool default_install_folder = true;  // no .cvname: the launcher's own default
  std::optional<std::string> execution_level;  // requestedExecutionLevel of the RT_MANIFEST; nothing without one
  ByteView archive;                    // the .cvarch archive, as archive_in_file finds it
  Md5Text code_md5{};                  // the MD5 of the stub's code, its .text section as mapped
  bool has_code = false;
  SignatureInfo signature;
};

// Reads `file`, a launcher that archive_in_file accepts; throws PackError
// as it does, and for a resource section, version block or .cvname that
// cannot be read.
LauncherInfo read_launcher_info(ByteView file);

// The signature in `file`'s certificate table (PE data directory 4, whose
// address is a file offset); throws PackError for a table outside the file
// or, where it is parsed, a PKCS#7 that does not parse.
SignatureInfo read_signature(ByteView file, const PeHeaders& headers);

// What a present signature's PKCS#7 SignedData says (signature_reader_posix
// through libcrypto, signature_reader_win32 through crypt32); throws
// PackError ("the signature cannot be read: ...") for one that does not parse.
SignatureInfo read_signed_data(ByteView pkcs7);

// The PKCS#7 SignedData of the first WIN_CERTIFICATE in `file`'s
// certificate table, or nothing for an unsigned file; throws PackError
// ("the signature cannot be read: ...") for an entry that runs past the
// table or holds another type.
std::optional<ByteView> signed_data_in(ByteView file, const PeHeaders& headers);

// The `level` of the first requestedExecutionLevel element of a manifest,
// or nothing.
std::optional<std::string> execution_level(ByteView manifest);

}  // namespace corvanta::pack
