// The password (or a token's PIN) for signing, the same on every route:
// osslsigncode with a PKCS#12 file or a token reads it on its standard
// input, and so does a --sign-command. It is the first line of the password
// file or of the variable, so a file with a note on its second line signs
// as one without. It is kept out of everything the packer prints of what a
// signer said.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "signing.hpp"

namespace corvanta::pack {

// The longest password: osslsigncode reads no more than this of its input,
// and a longer one would sign with a cut password; every route takes the
// same.
inline constexpr std::size_t MAX_PASSWORD_BYTES = 4095;

// The first line of `text`, without its end: up to the first LF or CR
// (CR LF and a lone CR end a line too).
std::string_view first_line(std::string_view text);

// The password of --password-file (read no further than its first line
// can reach) or --password-env; empty when neither is given. Throws
// PackError naming the option, never showing the password, when the first
// line is longer than MAX_PASSWORD_BYTES or holds a NUL byte (which a
// signer reading a C string would take as its end).
std::string signing_password(const SigningOptions& options);

// What a signer printed, as lines that may be shown: no empty line, and no
// line holding the password or a piece of it where it runs on over line
// ends (a signer that echoes it in parts, or with CR between them).
std::vector<std::string> lines_without_password(std::string_view said, std::string_view password);

// Such lines on one line, joined by "; ".
std::string joined_lines(const std::vector<std::string>& lines);

}  // namespace corvanta::pack
