// The Authenticode signature of a PE file, read with Windows' own crypto API
// (crypt32): the PKCS#7 SignedData of the certificate table, its signer's
// certificate, digest algorithm and signing time, and the time a time-stamp
// authority vouches for. crypt32.dll is loaded from System32 when a
// signature is there, never by name from the packer's folder: the packer
// imports only KnownDLLs, so a planted crypt32.dll beside it is never run.
#include "win32.hpp"

#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "authenticode.hpp"
#include "distinguished_name.hpp"
#include "launcher_info.hpp"
#include "pack_error.hpp"
#include "text.hpp"

namespace corvanta::pack {

namespace {

constexpr DWORD ENCODING = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr const char* SIGNING_TIME = "1.2.840.113549.1.9.5";           // szOID_RSA_signingTime
constexpr const char* COUNTERSIGNATURE = "1.2.840.113549.1.9.6";       // szOID_RSA_counterSign
constexpr const char* RFC3161_TIME_STAMP = "1.3.6.1.4.1.311.3.3.1";    // szOID_RFC3161_counterSign
constexpr const char* TIME_STAMP_TOKEN = "1.2.840.113549.1.9.16.1.4";  // id-ct-TSTInfo

[[noreturn]] void unreadable(const std::string& why) {
  throw PackError("the signature cannot be read: " + why);
}

// The calls of crypt32 this reader makes.
struct Crypt32 {
  decltype(&CryptQueryObject) query_object;
  decltype(&CryptMsgOpenToDecode) open_message;
  decltype(&CryptMsgUpdate) update_message;
  decltype(&CryptMsgGetParam) message_param;
  decltype(&CryptMsgClose) close_message;
  decltype(&CertFindCertificateInStore) find_certificate;
  decltype(&CertFreeCertificateContext) free_certificate;
  decltype(&CertCloseStore) close_store;
  decltype(&CryptFindOIDInfo) find_oid_info;
  decltype(&CryptDecodeObjectEx) decode_object;
};

template <typename Function>
void load(HMODULE module, const char* name, Function& function) {
  function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  if (!function) unreadable(std::string("crypt32.dll has no ") + name);
}

const Crypt32& crypt32() {
  static const Crypt32 api = [] {
    HMODULE module = LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) unreadable("crypt32.dll cannot be loaded from System32");
    Crypt32 loaded;
    load(module, "CryptQueryObject", loaded.query_object);
    load(module, "CryptMsgOpenToDecode", loaded.open_message);
    load(module, "CryptMsgUpdate", loaded.update_message);
    load(module, "CryptMsgGetParam", loaded.message_param);
    load(module, "CryptMsgClose", loaded.close_message);
    load(module, "CertFindCertificateInStore", loaded.find_certificate);
    load(module, "CertFreeCertificateContext", loaded.free_certificate);
    load(module, "CertCloseStore", loaded.close_store);
    load(module, "CryptFindOIDInfo", loaded.find_oid_info);
    load(module, "CryptDecodeObjectEx", loaded.decode_object);
    return loaded;
  }();
  return api;
}

struct CloseMessage {
  void operator()(HCRYPTMSG message) const { crypt32().close_message(message); }
};
struct CloseStore {
  void operator()(HCERTSTORE store) const { crypt32().close_store(store, 0); }
};
struct FreeCertificate {
  void operator()(PCCERT_CONTEXT certificate) const { crypt32().free_certificate(certificate); }
};
using Message = std::unique_ptr<void, CloseMessage>;  // HCRYPTMSG and HCERTSTORE are void*
using Store = std::unique_ptr<void, CloseStore>;
using Certificate = std::unique_ptr<const CERT_CONTEXT, FreeCertificate>;

// A message parameter's bytes (for the structures, kept aligned by new).
std::vector<BYTE> message_param(HCRYPTMSG message, DWORD param, const char* what) {
  DWORD size = 0;
  if (!crypt32().message_param(message, param, 0, nullptr, &size)) unreadable(std::string("no ") + what);
  std::vector<BYTE> bytes(size);
  if (!crypt32().message_param(message, param, 0, bytes.data(), &size)) unreadable(std::string("no ") + what);
  bytes.resize(size);
  return bytes;
}

// `der` decoded as `type` by CryptDecodeObjectEx; nothing when it does not decode.
std::optional<std::vector<BYTE>> decoded(LPCSTR type, const BYTE* der, DWORD size) {
  DWORD needed = 0;
  if (!crypt32().decode_object(ENCODING, type, der, size, 0, nullptr, nullptr, &needed)) return std::nullopt;
  std::vector<BYTE> out(needed);
  if (!crypt32().decode_object(ENCODING, type, der, size, 0, nullptr, out.data(), &needed)) return std::nullopt;
  return out;
}

const CRYPT_ATTR_BLOB* attribute(const CRYPT_ATTRIBUTES& attributes, const char* oid) {
  for (DWORD i = 0; i < attributes.cAttr; ++i)
    if (attributes.rgAttr[i].pszObjId && std::strcmp(attributes.rgAttr[i].pszObjId, oid) == 0 &&
        attributes.rgAttr[i].cValue > 0)
      return &attributes.rgAttr[i].rgValue[0];
  return nullptr;
}

// A DER UTCTime or GeneralizedTime as "2023-11-14T22:13:20Z"; empty when it is none.
std::string iso_time(const BYTE* der, DWORD size) {
  const std::optional<std::vector<BYTE>> time = decoded(X509_CHOICE_OF_TIME, der, size);
  SYSTEMTIME t{};
  if (!time || time->size() < sizeof(FILETIME) ||
      !FileTimeToSystemTime(reinterpret_cast<const FILETIME*>(time->data()), &t))
    return {};
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond);
  return text;
}

std::string signing_time(const CMSG_SIGNER_INFO& signer) {
  const CRYPT_ATTR_BLOB* time = attribute(signer.AuthAttrs, SIGNING_TIME);
  return time ? iso_time(time->pbData, time->cbData) : std::string();
}

// The genTime of an RFC 3161 TSTInfo. Wine 8's CryptDecodeObjectEx has no
// TIMESTAMP_INFO decoder (it fails with ERROR_FILE_NOT_FOUND), so the
// sequence is walked by the packer's own reader and only the time itself is
// decoded by crypt32.
std::string generation_time(ByteView info) {
  const ByteView time = tst_info_time(info);
  return iso_time(time.data(), static_cast<DWORD>(time.size()));
}

// The time a time-stamp authority vouches for: an RFC 3161 token's genTime,
// or a legacy countersignature's signing time.
std::string time_stamp(const CMSG_SIGNER_INFO& signer) {
  if (const CRYPT_ATTR_BLOB* token = attribute(signer.UnauthAttrs, RFC3161_TIME_STAMP)) {
    Message message(crypt32().open_message(ENCODING, 0, 0, 0, nullptr, nullptr));
    if (!message || !crypt32().update_message(message.get(), token->pbData, token->cbData, TRUE))
      unreadable("an RFC 3161 time stamp that is no PKCS#7 message");
    const std::vector<BYTE> type = message_param(message.get(), CMSG_INNER_CONTENT_TYPE_PARAM, "time stamp type");
    if (type.empty() || type.back() != '\0' ||
        std::strcmp(reinterpret_cast<const char*>(type.data()), TIME_STAMP_TOKEN) != 0)
      unreadable("an RFC 3161 time stamp that is no signed TSTInfo");
    std::vector<BYTE> info = message_param(message.get(), CMSG_CONTENT_PARAM, "TSTInfo");
    // The TSTInfo; Wine 8 gives it inside its OCTET STRING.
    if (!info.empty() && info[0] == 0x04)
      if (const std::optional<Asn1Element> octets = asn1_element(info, 0, info.size()))
        info = std::vector<BYTE>(info.begin() + static_cast<std::ptrdiff_t>(octets->content),
                                 info.begin() + static_cast<std::ptrdiff_t>(octets->content_end));
    return generation_time(info);
  }
  if (const CRYPT_ATTR_BLOB* counter = attribute(signer.UnauthAttrs, COUNTERSIGNATURE)) {
    const std::optional<std::vector<BYTE>> countersigner = decoded(PKCS7_SIGNER_INFO, counter->pbData, counter->cbData);
    if (!countersigner) unreadable("a countersignature that does not parse");
    return signing_time(*reinterpret_cast<const CMSG_SIGNER_INFO*>(countersigner->data()));
  }
  return {};
}

// "CN=Corvanta Test Signer,O=...", as the Linux build prints it through
// libcrypto (CertNameToStrW quotes values that hold RFC 2253's specials
// instead of escaping them).
std::string subject_of(PCCERT_CONTEXT certificate) {
  const CERT_NAME_BLOB& name = certificate->pCertInfo->Subject;
  return rfc4514_name(ByteView(name.pbData, name.cbData)).value_or(std::string());
}

// "sha256", as OpenSSL (and Windows) name the digest.
std::string digest_name(const char* oid) {
  if (!oid) return {};
  const CRYPT_OID_INFO* info =
      crypt32().find_oid_info(CRYPT_OID_INFO_OID_KEY, const_cast<char*>(oid), CRYPT_HASH_ALG_OID_GROUP_ID);
  if (!info || !info->pwszName) return oid;
  const std::wstring name(info->pwszName);
  return utf16_to_utf8_lossy(std::u16string(name.begin(), name.end()));
}

}  // namespace

SignatureInfo read_signed_data(ByteView pkcs7) {
  SignatureInfo info;
  info.present = true;
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(pkcs7.size()), const_cast<BYTE*>(pkcs7.data())};
  HCERTSTORE raw_store = nullptr;
  HCRYPTMSG raw_message = nullptr;
  if (!crypt32().query_object(CERT_QUERY_OBJECT_BLOB, &blob, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED,
                              CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &raw_store, &raw_message,
                              nullptr))
    unreadable("no PKCS#7 signed data");
  Store store(raw_store);
  Message message(raw_message);
  const std::vector<BYTE> signer_bytes = message_param(message.get(), CMSG_SIGNER_INFO_PARAM, "signer");
  const auto& signer = *reinterpret_cast<const CMSG_SIGNER_INFO*>(signer_bytes.data());

  info.details_read = true;
  info.digest_algorithm = digest_name(signer.HashAlgorithm.pszObjId);
  CERT_INFO wanted{};
  wanted.Issuer = signer.Issuer;
  wanted.SerialNumber = signer.SerialNumber;
  if (Certificate certificate(crypt32().find_certificate(store.get(), ENCODING, 0, CERT_FIND_SUBJECT_CERT, &wanted,
                                                          nullptr));
      certificate) {
    info.subject = subject_of(certificate.get());
    info.signer_certificate.assign(certificate->pbCertEncoded,
                                   certificate->pbCertEncoded + certificate->cbCertEncoded);
  }
  info.signing_time = signing_time(signer);
  info.time_stamp = time_stamp(signer);
  return info;
}

}  // namespace corvanta::pack
