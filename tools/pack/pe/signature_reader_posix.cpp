// The Authenticode signature of a PE file, read through libcrypto: the
// WIN_CERTIFICATE in the certificate table holds a PKCS#7 SignedData.
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

#include "launcher_info.hpp"
#include "libcrypto_posix.hpp"
#include "pack_error.hpp"

namespace corvanta::pack {

namespace {

constexpr const char* RFC3161_TIME_STAMP = "1.3.6.1.4.1.311.3.3.1";  // Microsoft's attribute for it

[[noreturn]] void unreadable(const std::string& why) {
  throw PackError("the signature cannot be read: " + why);
}

using Pkcs7 = Owned<PKCS7, PKCS7_free>;
using Object = Owned<ASN1_OBJECT, ASN1_OBJECT_free>;
using TimeStampInfo = Owned<TS_TST_INFO, TS_TST_INFO_free>;

// "2023-11-14T22:13:20Z"
std::string iso_time(const ASN1_TIME* time) {
  std::tm tm{};
  // The null test has to come first: ASN1_TIME_to_tm fills in the current time for a null pointer,
  // which would pass for a real date.
  if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return {};
  char text[32];
  // ASN1_TIME_to_tm gives UTC, hence the literal Z. The text takes 20 characters and a terminator.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The signing time among a signer's authenticated attributes.
std::string signing_time(PKCS7_SIGNER_INFO* signer) {
  // The attribute is borrowed from the signer and must not be freed. Its time may have either
  // ASN.1 type, UTCTime covering the years up to 2049; a missing attribute or another type gives
  // an empty string.
  const ASN1_TYPE* time = PKCS7_get_signed_attribute(signer, NID_pkcs9_signingTime);
  return time && time->type == V_ASN1_UTCTIME     ? iso_time(time->value.utctime)
         : time && time->type == V_ASN1_GENERALIZEDTIME ? iso_time(time->value.generalizedtime)
                                                        : std::string();
}

// The time a time-stamp authority vouches for: an RFC 3161 token's genTime,
// or a legacy countersignature's signing time.
std::string time_stamp(PKCS7_SIGNER_INFO* signer) {
  Object rfc3161(OBJ_txt2obj(RFC3161_TIME_STAMP, 1));
  const STACK_OF(X509_ATTRIBUTE)* attributes = PKCS7_get_attributes(signer);
  if (int at = X509at_get_attr_by_OBJ(attributes, rfc3161.get(), -1); at >= 0) {
    ASN1_TYPE* token = X509_ATTRIBUTE_get0_type(X509at_get_attr(attributes, at), 0);
    if (!token || token->type != V_ASN1_SEQUENCE) unreadable("an RFC 3161 time stamp that is no sequence");
    const unsigned char* p = token->value.sequence->data;
    Pkcs7 signed_token(d2i_PKCS7(nullptr, &p, token->value.sequence->length));
    // A SignedData's content is optional in its ContentInfo: d.sign may be null.
    if (!signed_token || !PKCS7_type_is_signed(signed_token.get()) || !signed_token->d.sign ||
        !signed_token->d.sign->contents ||
        signed_token->d.sign->contents->type == nullptr ||
        OBJ_obj2nid(signed_token->d.sign->contents->type) != NID_id_smime_ct_TSTInfo)
      unreadable("an RFC 3161 time stamp that is no signed TSTInfo");
    const ASN1_TYPE* content = signed_token->d.sign->contents->d.other;
    if (!content || content->type != V_ASN1_OCTET_STRING) unreadable("an RFC 3161 time stamp without its TSTInfo");
    const unsigned char* q = content->value.octet_string->data;
    TimeStampInfo info(d2i_TS_TST_INFO(nullptr, &q, content->value.octet_string->length));
    if (!info) unreadable("an RFC 3161 TSTInfo that does not parse");
    return iso_time(TS_TST_INFO_get_time(info.get()));
  }
  if (const ASN1_TYPE* counter = PKCS7_get_attribute(signer, NID_pkcs9_countersignature)) {
    if (counter->type != V_ASN1_SEQUENCE) unreadable("a countersignature that is no sequence");
    const unsigned char* p = counter->value.sequence->data;
    PKCS7_SIGNER_INFO* countersigner = d2i_PKCS7_SIGNER_INFO(nullptr, &p, counter->value.sequence->length);
    if (!countersigner) unreadable("a countersignature that does not parse");
    std::string time = signing_time(countersigner);
    PKCS7_SIGNER_INFO_free(countersigner);
    return time;
  }
  return {};
}

}  // namespace

SignatureInfo read_signed_data(ByteView pkcs7) {
  SignatureInfo info;
  info.present = true;
  const unsigned char* p = pkcs7.data();
  Pkcs7 signature(d2i_PKCS7(nullptr, &p, static_cast<long>(pkcs7.size())));
  if (!signature || !PKCS7_type_is_signed(signature.get())) unreadable("no PKCS#7 signed data");
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(signature.get());
  if (!signers || sk_PKCS7_SIGNER_INFO_num(signers) < 1) unreadable("the PKCS#7 has no signer");
  PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);

  info.details_read = true;
  const ASN1_OBJECT* algorithm = nullptr;
  X509_ALGOR_get0(&algorithm, nullptr, nullptr, signer->digest_alg);
  if (const char* name = OBJ_nid2ln(OBJ_obj2nid(algorithm))) info.digest_algorithm = name;
  if (X509* certificate = X509_find_by_issuer_and_serial(signature->d.sign->cert, signer->issuer_and_serial->issuer,
                                                         signer->issuer_and_serial->serial)) {
    info.subject = subject_of(certificate);
    unsigned char* der = nullptr;
    if (const int size = i2d_X509(certificate, &der); size > 0) info.signer_certificate.assign(der, der + size);
    OPENSSL_free(der);
  }
  info.signing_time = signing_time(signer);
  info.time_stamp = time_stamp(signer);
  return info;
}

}  // namespace corvanta::pack
