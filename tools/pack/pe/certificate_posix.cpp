// The signing certificate's own limits, read with OpenSSL's libcrypto (the
// Linux tool's signing alone links it) from the PKCS#12 file, the
// certificate file given for a token's key, or the trial signature of a
// token's key whose certificate is on the token.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "input_file.hpp"
#include "launcher_info.hpp"
#include "libcrypto_posix.hpp"
#include "pack_error.hpp"
#include "signing.hpp"
#include "signing_password.hpp"

namespace corvanta::pack {

namespace {

using Pkcs12 = Owned<PKCS12, PKCS12_free>;
using Certificate = Owned<X509, X509_free>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
void free_chain(STACK_OF(X509) * chain) { sk_X509_pop_free(chain, X509_free); }
using Chain = Owned<STACK_OF(X509), free_chain>;
using Usages = Owned<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>;
using Bio = Owned<BIO, BIO_free>;

// The last thing libcrypto complained of (which never holds the password).
std::string crypto_error() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "not a PKCS#12 file";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// "2025-01-01 00:00:00 UTC".
std::string date_of(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return "an unreadable date";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// The extended key usages the certificate lists, by their short names; no
// list when it has no such extension, which allows every use.
std::optional<std::vector<std::string>> extended_key_usage(X509* certificate) {
  int critical = 0;
  Usages usages(static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(certificate, NID_ext_key_usage, &critical, nullptr)));
  if (!usages) return std::nullopt;
  std::vector<std::string> names;
  for (int i = 0; i < sk_ASN1_OBJECT_num(usages.get()); ++i) {
    const ASN1_OBJECT* usage = sk_ASN1_OBJECT_value(usages.get(), i);
    int nid = OBJ_obj2nid(usage);
    if (nid != NID_undef) {
      names.push_back(OBJ_nid2sn(nid));
    } else {
      char text[128];
      OBJ_obj2txt(text, sizeof text, usage, 1);
      names.push_back(text);
    }
  }
  return names;
}

// Refuses a certificate Windows would not take for code signing; `shown`
// names where it came from.
void check_code_signing(X509* certificate, const std::string& shown) {
  const std::string named = shown + ": the certificate \"" + subject_of(certificate) + "\"";
  if (X509_cmp_current_time(X509_get0_notAfter(certificate)) < 0)
    throw PackError(named + " expired on " + date_of(X509_get0_notAfter(certificate)) +
                    "; Windows does not accept what it signs now: renew it");
  if (X509_cmp_current_time(X509_get0_notBefore(certificate)) > 0)
    throw PackError(named + " is not valid before " + date_of(X509_get0_notBefore(certificate)) +
                    "; sign once that time has come");
  if (std::optional<std::vector<std::string>> usages = extended_key_usage(certificate)) {
    bool code_signing = false;
    std::string listed;
    for (const std::string& usage : *usages) {
      code_signing = code_signing || usage == SN_code_sign;
      listed += (listed.empty() ? "" : ", ") + usage;
    }
    if (!code_signing)
      throw PackError(named + " is not for code signing (its extended key usage lacks " + SN_code_sign +
                      "; it lists " + (listed.empty() ? "nothing" : listed) +
                      "): give a code-signing certificate");
  }
}

// The certificate of a token's key, given as a PEM or DER file.
void check_certificate_file(const std::filesystem::path& path) {
  const std::string shown = "--sign-cert " + path.string();
  const std::vector<std::uint8_t> file = read_file(path, "--sign-cert");
  Bio bio(BIO_new_mem_buf(file.data(), static_cast<int>(file.size())));
  Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) {
    const unsigned char* bytes = file.data();
    certificate.reset(d2i_X509(nullptr, &bytes, static_cast<long>(file.size())));
  }
  ERR_clear_error();
  if (!certificate) throw PackError(shown + ": is no certificate (neither PEM nor DER)");
  check_code_signing(certificate.get(), shown);
}

// The certificate on a token, as the engine read it under the PIN for the
// trial signature: the signer's certificate in that signature.
void check_token_certificate(const std::string& uri, ByteView trial) {
  const std::string shown = "--sign-cert " + uri;
  const std::vector<std::uint8_t> der = read_signature(trial, read_pe_headers(trial)).signer_certificate;
  const unsigned char* bytes = der.data();
  Certificate certificate(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!certificate) throw PackError(shown + ": the trial signature carries no certificate of its signer");
  check_code_signing(certificate.get(), shown);
}

}  // namespace

void check_certificate(const SigningOptions& options, ByteView trial) {
  if (options.pkcs11_module) {
    if (options.certificate.starts_with("pkcs11:"))
      check_token_certificate(options.certificate, trial);
    else
      check_certificate_file(options.certificate);
    return;
  }
  const std::string shown = "--sign-pkcs12 " + options.pkcs12.string();
  const std::vector<std::uint8_t> file = read_file(options.pkcs12, "--sign-pkcs12");
  // Older PKCS#12 files encrypt with RC2 or 3DES, which OpenSSL 3 keeps in
  // its legacy provider; osslsigncode reads them too.
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
  const unsigned char* bytes = file.data();
  Pkcs12 pkcs12(d2i_PKCS12(nullptr, &bytes, static_cast<long>(file.size())));
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509)* chain = nullptr;
  const std::string password = signing_password(options);
  const bool parsed = pkcs12 && PKCS12_parse(pkcs12.get(), password.c_str(), &key, &certificate, &chain) == 1;
  Key owned_key(key);
  Certificate owned_certificate(certificate);
  Chain owned_chain(chain);
  const std::string fault = parsed ? "" : crypto_error();
  if (legacy) OSSL_PROVIDER_unload(legacy);
  if (!parsed) throw PackError(shown + ": cannot read the certificate with the password given: " + fault);
  if (!certificate) throw PackError(shown + ": holds no certificate for its key");

  check_code_signing(certificate, shown);
}

}  // namespace corvanta::pack
