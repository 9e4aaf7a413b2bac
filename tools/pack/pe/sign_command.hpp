// Signing through a program the packer runs on the finished, unsigned
// launcher: a command of the user's own (--sign-command TEMPLATE) on both
// builds, or signtool with a certificate of the Windows certificate store
// (--sign-cert-sha1, the Windows build only). The program signs a copy in
// a private folder in place; the packer then checks the copy it left
// (signature_check.hpp) before the launcher is written.
//
// The template is split into words by these rules, on both systems and
// without a shell: words are separated by spaces, tabs or line ends; "..."
// and '...' quote a part of a word (holding anything but their own quote
// mark); a backslash is an ordinary character, so Windows paths are written
// as they are. Each {file} in a word becomes the full path of the copy to
// sign; the first word is the program, found in PATH when it names no folder.
#pragma once

#include <string>
#include <vector>

#include "byte_view.hpp"
#include "signing.hpp"

namespace corvanta::pack {

// How long a signer (a command, signtool or osslsigncode) may run, in
// seconds: ten minutes, for a slow signing service or time-stamp server;
// one that never answers must not hold a release build for ever.
int signer_time_limit();

// Whether `options` ask for signing by a program (--sign-command,
// --sign-cert-sha1, --signtool) rather than by osslsigncode with a key.
bool signs_by_command(const SigningOptions& options);

// The words of a --sign-command template; throws PackError naming the
// option for an empty template, an unclosed quote or one without {file}.
std::vector<std::string> sign_command_words(const std::string& command);

// Refuses, before anything is packed, what cannot sign: a template as
// above, a program not found (or, on Windows, a batch file or cmd.exe:
// signer_program_problem), a password no signer can take
// (signing_password), two ways of signing given, a time-stamp
// server with --sign-command (the command names its own), a password with
// --sign-cert-sha1 (the store holds the key), and what check_signtool
// refuses. Throws PackError naming the option.
void check_sign_command(const SigningOptions& options);

// `image` as the program left it after signing: run on a copy named
// `file_name`, the password (when one is given) on its standard input as
// one line, ended after ten minutes, the result checked by
// signed_image_problem. Throws PackError with what the program printed, on
// one line, less any line holding the password or a piece of it. signtool
// takes one time-stamp server: when it says the time stamp failed, it is run
// again, each server twice in their order, as sign_image tries them.
std::vector<std::uint8_t> sign_by_command(ByteView image, const SigningOptions& options, const std::string& file_name);

// The Windows build's signtool: the thumbprint of 40 hex digits, signtool
// given by --signtool or found in PATH. The Linux build refuses
// --sign-cert-sha1 and --signtool. Throws PackError naming the option.
void check_signtool(const SigningOptions& options);
// signtool sign /sha1 T /fd sha256 [/d DESCRIPTION] [/tr URL /td sha256] FILE
std::vector<std::string> signtool_command(const SigningOptions& options, const std::string& file);

}  // namespace corvanta::pack
