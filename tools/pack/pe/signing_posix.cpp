#include "signing.hpp"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "input_file.hpp"
#include "pack_error.hpp"
#include "sign_command.hpp"
#include "signer_process.hpp"
#include "signing_password.hpp"
#include "timestamp_server.hpp"

namespace corvanta::pack {

namespace fs = std::filesystem;

namespace {

// Tests existence, then file kind, then read permission, so that a mistyped path is reported as
// missing and not as unreadable.
void check_readable(const fs::path& path, const std::string& option) {
  struct stat st;
  const std::string shown = option + " " + path.string();
  if (::stat(path.c_str(), &st) != 0) throw PackError(shown + ": no such file");
  check_regular_input(path, option);  // osslsigncode would wait on a pipe for ever
  if (::access(path.c_str(), R_OK) != 0) throw PackError(shown + ": cannot be read: " + std::strerror(errno));
}

// Case-sensitive. It also decides how a certificate is handed over: text with this prefix goes to
// -pkcs11cert as a URI, anything else to -certs as a file path.
bool is_pkcs11_uri(const std::string& text) { return text.starts_with("pkcs11:"); }

// OpenSSL's PKCS#11 engine, which osslsigncode loads for a token: in
// OPENSSL_ENGINES when that is set, as OpenSSL itself looks, otherwise in
// the engines folder libcrypto was built with.
fs::path pkcs11_engine() {
  // A variable that is set but empty counts as unset. The path is only composed here;
  // check_signing tests that it can be read.
  if (const char* folder = std::getenv("OPENSSL_ENGINES"); folder && *folder) return fs::path(folder) / "pkcs11.so";
  std::string_view built = OpenSSL_version(OPENSSL_ENGINES_DIR);  // ENGINESDIR: "/usr/lib/..."
  const std::size_t open = built.find('"'), close = built.rfind('"');
  // A lone quote makes open and close equal, and no quote makes both npos; either way there is no
  // folder to cut out, and the bare file name is returned.
  if (open == std::string_view::npos || close <= open) return "pkcs11.so";
  return fs::path(built.substr(open + 1, close - open - 1)) / "pkcs11.so";
}

// The key (or certificate) as osslsigncode takes it; a PIN inside the URI
// would be on its command line, where any user can read it.
void check_pkcs11_uri(const std::string& uri, const std::string& option) {
  if (!is_pkcs11_uri(uri))
    throw PackError(option + " " + uri + ": give the pkcs11: URI of the object on the token "
                    "(such as pkcs11:token=NAME;object=LABEL;type=private)");
  // This message leaves the URI out, unlike the one above, because printing it would print the
  // PIN.
  if (uri.find("pin-value=") != std::string::npos)
    throw PackError(option + ": the URI holds the PIN (pin-value), which would reach a command line where any "
                    "user can read it; leave it out and give the PIN with --password-file FILE or --password-env NAME");
}

// What a signing key is called in messages: the PKCS#12 file or the key URI.
std::string signer_of(const SigningOptions& options) {
  return options.pkcs11_module ? options.key : options.pkcs12.string();
}

// The variable wins over the file, as in signing_password. With neither set the text would end
// after --password-file, a case check_signing refuses.
std::string password_source(const SigningOptions& options) {
  return options.password_env ? "--password-env " + *options.password_env
                              : "--password-file " + (options.password_file ? options.password_file->string() : "");
}

// OpenSSL's error lines, "HEX:error:CODE:LIBRARY:FUNCTION:REASON:FILE:LINE:DATA",
// give the first one's reason, and its data when there is some.
std::string first_openssl_reason(const std::string& text) {
  // Stops at the first line with at least nine fields whose second is "error". For example,
  // 40:error:23:PKCS12 routines:parse:mac verify failure:p12.c:91: gives "mac verify failure", and
  // with bad key as its ninth field "mac verify failure: bad key".
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> fields;
    // The bound is <= so that a line ending in a colon still yields its last, empty field; with <
    // such a line would count eight fields and be passed over.
    for (std::size_t from = start; from <= end;) {
      std::size_t colon = std::min(text.find(':', from), end);
      fields.push_back(text.substr(from, colon - from));
      from = colon + 1;
    }
    start = end + 1;
    if (fields.size() < 9 || fields[1] != "error") continue;
    std::string data = fields[8];
    // The data may hold colons of its own, which the split took out; this puts them back.
    for (std::size_t i = 9; i < fields.size(); ++i) data += ":" + fields[i];
    return fields[5] + (data.empty() ? "" : ": " + data);
  }
  return "";
}

// What osslsigncode (and the engine) say of the faults a user can mend,
// turned into the option at fault and what to do; nothing for the others.
std::optional<std::string> known_fault(const std::string& said, const SigningOptions& options) {
  auto saw = [&](const char* words) { return said.find(words) != std::string::npos; };
  if (!options.pkcs11_module) return std::nullopt;
  const std::string module = "--sign-pkcs11-module " + options.pkcs11_module->string();
  if (saw("Unable to load module"))
    return module + ": is no PKCS#11 module the engine can load; give the token's PKCS#11 library";
  if (saw("PIN incorrect"))
    return password_source(options) + ": the token refused the PIN (PIN incorrect)";
  if (saw("PIN locked"))
    return password_source(options) + ": the token's PIN is locked; unlock it with the token's own tool";
  if (saw("No matching initialized token"))
    return "--sign-key " + options.key + ": no token of " + module + " matches it; check its token= attribute";
  if (saw("The private key was not found"))
    return "--sign-key " + options.key + ": the token holds no such private key";
  if (saw("The certificate was not found"))
    return "--sign-cert " + options.certificate + ": the token holds no such certificate";
  if (saw("Failed to read certificate file") || saw("No certificate found"))
    return "--sign-cert " + options.certificate + ": is no certificate file osslsigncode can read (PEM or DER)";
  return std::nullopt;
}

// Why osslsigncode got no time stamp from the server, when its words say
// that is why it failed.
std::optional<std::string> time_stamp_fault(const std::string& said, const std::vector<std::string>& shown) {
  if (said.find("RFC 3161 timestamping failed") == std::string::npos) return std::nullopt;
  std::string shown_text;
  for (const std::string& line : shown) shown_text += line + "\n";
  const std::string detail = first_openssl_reason(shown_text);
  // An answer the ASN.1 decoder cannot read at all is no reply, whatever
  // its first complaint ("not enough data", "wrong tag", ...).
  const bool unreadable = said.find("asn1") != std::string::npos || said.find("ASN1") != std::string::npos ||
                          detail.find("not enough data") != std::string::npos ||
                          detail.find("wrong tag") != std::string::npos;
  if (unreadable) return "its answer is no RFC 3161 reply";
  return detail.empty() ? "osslsigncode gave no reason" : detail;
}

// The tool's own words, on one line (a tool may echo what it was given:
// `shown` holds no line with the password), less its closing "Failed".
std::string one_line(std::vector<std::string> shown) {
  std::erase(shown, "Failed");
  const std::string out = joined_lines(shown);
  return out.empty() ? "no reason given" : out;
}

}  // namespace

void check_signing(const SigningOptions& options) {
  if (options.pkcs11_module) {
    check_readable(*options.pkcs11_module, "--sign-pkcs11-module");
    check_pkcs11_uri(options.key, "--sign-key");
    if (is_pkcs11_uri(options.certificate))
      check_pkcs11_uri(options.certificate, "--sign-cert");
    else
      check_readable(options.certificate, "--sign-cert");
  } else {
    check_readable(options.pkcs12, "--sign-pkcs12");
  }
  if (options.password_file && options.password_env)
    throw PackError("--password-file and --password-env: give the password one way only");
  if (!options.password_file && !options.password_env)
    throw PackError(options.pkcs11_module
                        ? "--sign-pkcs11-module " + options.pkcs11_module->string() +
                              ": give the token's PIN with --password-file FILE or --password-env NAME "
                              "(never on the command line, where any user could read it)"
                        : "--sign-pkcs12 " + options.pkcs12.string() +
                              ": give its password with --password-file FILE or --password-env NAME "
                              "(never on the command line, where any user could read it)");
  if (options.password_file) {
    check_readable(*options.password_file, "--password-file");
    // An empty file holds no line at all, so no password; a first line
    // that is empty is an empty password.
    struct stat st;
    if (::stat(options.password_file->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
      throw PackError("--password-file " + options.password_file->string() +
                      ": is empty; put the password on its first line (an empty line for an empty password)");
  }
  if (options.password_env && !std::getenv(options.password_env->c_str()))
    throw PackError("--password-env " + *options.password_env + ": no such variable in the environment");
  signing_password(options);  // refuses a first line no signer can take
  check_timestamp_urls(options.timestamp_urls);
  if (!platform::find_program(options.tool))
    throw PackError("signing needs " + options.tool +
                    ", which is not installed (on Debian: apt-get install osslsigncode)");
  if (options.pkcs11_module && ::access(pkcs11_engine().c_str(), R_OK) != 0)
    throw PackError("signing with a token needs OpenSSL's PKCS#11 engine " + pkcs11_engine().string() +
                    ", which is not installed (on Debian: apt-get install libengine-pkcs11-openssl)");
}

namespace {

// The signed image of `image` by one run of osslsigncode, time-stamped by
// `server` when there is one; nothing when the server gave no time stamp,
// with why in `reason`.
std::optional<std::vector<std::uint8_t>> sign_once(ByteView image, const SigningOptions& options,
                                                   const std::string& password, const std::string* server,
                                                   std::string& reason) {
  // osslsigncode reads the unsigned copy and writes the signed one beside it.
  const std::string unsigned_name = "unsigned.exe", signed_name = "signed.exe";
  const platform::CommandFor command = [&](const std::string& file) {
    std::vector<std::string> args = {options.tool, "sign"};
    if (options.pkcs11_module) {
      args.insert(args.end(), {"-pkcs11engine", pkcs11_engine().string(), "-pkcs11module",
                               options.pkcs11_module->string(), "-key", options.key,
                               is_pkcs11_uri(options.certificate) ? "-pkcs11cert" : "-certs", options.certificate});
    } else {
      args.insert(args.end(), {"-pkcs12", options.pkcs12.string()});
    }
    args.insert(args.end(), {"-readpass", "-", "-h", "sha256"});
    if (!options.description.empty()) args.insert(args.end(), {"-n", options.description});
    if (options.signing_time) args.insert(args.end(), {"-time", *options.signing_time});
    if (server) args.insert(args.end(), {"-ts", *server});
    args.insert(args.end(), {"-in", file, "-out", (fs::path(file).parent_path() / signed_name).string()});
    return args;
  };
  const int seconds = signer_time_limit();
  const platform::SignerRun run =
      platform::run_signer(image, unsigned_name, command, password + "\n", seconds, signed_name);
  const std::string failed = "signing with " + signer_of(options) + " failed: " + options.tool;
  if (run.end == platform::SignerRun::End::timed_out)
    throw PackError(failed + " had not finished after " + std::to_string(seconds) + " seconds and was ended" +
                    (server ? " (is the time-stamp server " + *server + " answering?)" : ""));
  if (run.end != platform::SignerRun::End::exited || run.code != 0) {
    const std::vector<std::string> shown = lines_without_password(run.output, password);
    if (server)
      if (std::optional<std::string> fault = time_stamp_fault(run.output, shown)) {
        reason = *fault;
        return std::nullopt;
      }
    if (std::optional<std::string> fault = known_fault(run.output, options)) throw PackError(*fault);
    throw PackError(failed + ": " + one_line(shown));
  }
  if (!run.file) throw PackError(failed + ": it wrote no signed launcher");
  return *run.file;
}

}  // namespace

std::vector<std::uint8_t> sign_image(ByteView image, const SigningOptions& options) {
  // osslsigncode takes all it reads, less the line ends at its end: the
  // first line alone reaches it, whatever else the file or variable holds.
  const std::string password = signing_password(options);
  std::string reason;
  if (options.timestamp_urls.empty()) return *sign_once(image, options, password, nullptr, reason);
  // Each server twice, then the next one, as signing tools do.
  std::vector<std::string> reasons;
  for (const std::string& server : options.timestamp_urls) {
    for (int attempt = 0; attempt < TIMESTAMP_TRIES; ++attempt)
      if (std::optional<std::vector<std::uint8_t>> signed_image = sign_once(image, options, password, &server, reason))
        return *signed_image;
    reasons.push_back(reason);
  }
  throw PackError(no_time_stamp(options.timestamp_urls, reasons));
}

}  // namespace corvanta::pack
