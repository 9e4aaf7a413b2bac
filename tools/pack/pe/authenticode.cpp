#include "authenticode.hpp"

#include <algorithm>
#include <array>

#include "byte_order.hpp"
#include "pack_error.hpp"

namespace corvanta::pack {

namespace {

// A signature nests about ten levels deep; the bound on elements of open
// length inside each other keeps a hostile one from exhausting the stack or
// costing more than a few walks of its bytes.
constexpr int MAX_DEPTH = 32;

constexpr std::uint8_t INTEGER = 0x02, OCTET_STRING = 0x04, OBJECT_IDENTIFIER = 0x06, SEQUENCE = 0x30, SET = 0x31,
                       CONTEXT_0 = 0xA0, CONTEXT_1 = 0xA1;
constexpr const char* SIGNED_DATA = "1.2.840.113549.1.7.2";
constexpr const char* SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4";

[[noreturn]] void unreadable(const std::string& why) { throw PackError("the signature cannot be read: " + why); }

std::optional<Asn1Element> element(ByteView bytes, std::size_t at, std::size_t limit, int depth) {
  if (depth >= MAX_DEPTH || limit > bytes.size() || at >= limit || limit - at < 2) return std::nullopt;
  Asn1Element e;
  e.at = at;
  e.tag = bytes[at];
  std::size_t p = at + 1;
  if ((e.tag & 0x1f) == 0x1f) {  // a tag number in the bytes that follow
    while (p < limit && (bytes[p] & 0x80)) ++p;
    if (++p >= limit) return std::nullopt;
  }
  const std::uint8_t first = bytes[p++];
  if (first == 0x80) {
    if (!(e.tag & 0x20)) return std::nullopt;  // only a constructed element may leave its length open
    e.content = p;
    while (true) {
      if (p + 2 <= limit && bytes[p] == 0 && bytes[p + 1] == 0) {
        e.content_end = p;
        e.end = p + 2;
        return e;
      }
      const std::optional<Asn1Element> child = element(bytes, p, limit, depth + 1);
      if (!child) return std::nullopt;
      p = child->end;
    }
  }
  std::uint64_t length = first;
  if (first & 0x80) {
    const std::size_t digits = first & 0x7f;
    if (digits > 8 || limit - p < digits) return std::nullopt;
    length = load_be(bytes, p, static_cast<int>(digits));
    p += digits;
  }
  if (length > limit - p) return std::nullopt;
  e.content = p;
  e.content_end = e.end = p + static_cast<std::size_t>(length);
  return e;
}

// The elements inside one constructed element, in order.
class Elements {
 public:
  Elements(ByteView bytes, const Asn1Element& outer) : bytes_(bytes), at_(outer.content), end_(outer.content_end) {}

  // The next element; nothing at the end; throws for one that does not fit.
  std::optional<Asn1Element> next(const char* what) {
    if (at_ >= end_) return std::nullopt;
    const std::optional<Asn1Element> e = element(bytes_, at_, end_, 0);
    if (!e) unreadable(std::string("a malformed element where ") + what + " should be");
    at_ = e->end;
    return e;
  }
  // The next element, which must be there with `tag`.
  Asn1Element expect(std::uint8_t tag, const char* what) {
    const std::optional<Asn1Element> e = next(what);
    if (!e || e->tag != tag) unreadable(std::string("no ") + what);
    return *e;
  }

 private:
  ByteView bytes_;
  std::size_t at_, end_;
};

ByteView content_of(ByteView bytes, const Asn1Element& e) { return bytes.subspan(e.content, e.content_end - e.content); }

std::string oid_at(ByteView bytes, const Asn1Element& e) { return oid_text(content_of(bytes, e)); }

}  // namespace

std::optional<Asn1Element> asn1_element(ByteView bytes, std::size_t at, std::size_t limit) {
  return element(bytes, at, limit, 0);
}

std::string oid_text(ByteView content) {
  std::string text;
  std::uint64_t arc = 0;
  bool first = true;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (arc >> 57) return {};
    arc = arc << 7 | (content[i] & 0x7f);
    if (content[i] & 0x80) continue;
    if (first) {
      const std::uint64_t top = std::min<std::uint64_t>(arc / 40, 2);
      text.append(std::to_string(top)).append(".").append(std::to_string(arc - 40 * top));
      first = false;
    } else {
      text.append(".").append(std::to_string(arc));
    }
    arc = 0;
  }
  if (content.empty() || (content.back() & 0x80)) return {};
  return text;
}

std::optional<DigestAlgorithm> digest_algorithm_of(const std::string& oid) {
  if (oid == "1.3.14.3.2.26") return DigestAlgorithm::sha1;
  if (oid == "2.16.840.1.101.3.4.2.1") return DigestAlgorithm::sha256;
  if (oid == "2.16.840.1.101.3.4.2.2") return DigestAlgorithm::sha384;
  if (oid == "2.16.840.1.101.3.4.2.3") return DigestAlgorithm::sha512;
  return std::nullopt;
}

// ContentInfo { signedData, [0] SignedData { version, digestAlgorithms,
// ContentInfo { SpcIndirectDataContent's OID, [0] SpcIndirectDataContent {
// data, DigestInfo { AlgorithmIdentifier, OCTET STRING } } },
// [0] certificates OPTIONAL, [1] crls OPTIONAL, SET OF SignerInfo } }
SignedDigest signed_digest(ByteView pkcs7) {
  const std::optional<Asn1Element> top = element(pkcs7, 0, pkcs7.size(), 0);
  if (!top || top->tag != SEQUENCE) unreadable("no PKCS#7 ContentInfo");
  Elements info(pkcs7, *top);
  if (oid_at(pkcs7, info.expect(OBJECT_IDENTIFIER, "content type")) != SIGNED_DATA)
    unreadable("a PKCS#7 that is no SignedData");
  Elements explicit_data(pkcs7, info.expect(CONTEXT_0, "SignedData content"));
  Elements data(pkcs7, explicit_data.expect(SEQUENCE, "SignedData"));
  data.expect(INTEGER, "SignedData version");
  data.expect(SET, "SignedData digest algorithms");
  Elements content(pkcs7, data.expect(SEQUENCE, "signed content"));
  if (oid_at(pkcs7, content.expect(OBJECT_IDENTIFIER, "signed content type")) != SPC_INDIRECT_DATA)
    unreadable("a SignedData whose content is no SpcIndirectDataContent");
  Elements explicit_indirect(pkcs7, content.expect(CONTEXT_0, "SpcIndirectDataContent"));
  Elements indirect(pkcs7, explicit_indirect.expect(SEQUENCE, "SpcIndirectDataContent"));
  indirect.expect(SEQUENCE, "SpcIndirectDataContent data");
  Elements digest_info(pkcs7, indirect.expect(SEQUENCE, "SpcIndirectDataContent messageDigest"));
  Elements algorithm(pkcs7, digest_info.expect(SEQUENCE, "messageDigest algorithm"));
  SignedDigest signed_digest;
  signed_digest.algorithm = oid_at(pkcs7, algorithm.expect(OBJECT_IDENTIFIER, "messageDigest algorithm"));
  const ByteView digest = content_of(pkcs7, digest_info.expect(OCTET_STRING, "messageDigest digest"));
  signed_digest.digest.assign(digest.begin(), digest.end());

  std::optional<Asn1Element> next = data.next("signer infos");
  while (next && (next->tag == CONTEXT_0 || next->tag == CONTEXT_1)) next = data.next("signer infos");
  if (!next || next->tag != SET) unreadable("no SignerInfos");
  for (Elements signers(pkcs7, *next); signers.next("a signer info");) ++signed_digest.signers;
  return signed_digest;
}

// TSTInfo { version, policy, messageImprint, serialNumber, genTime, ... }
ByteView tst_info_time(ByteView tst_info) {
  const std::optional<Asn1Element> top = element(tst_info, 0, tst_info.size(), 0);
  if (!top || top->tag != SEQUENCE) unreadable("an RFC 3161 TSTInfo that is no sequence");
  Elements fields(tst_info, *top);
  for (int skipped = 0; skipped < 4; ++skipped)
    if (!fields.next("a TSTInfo field")) unreadable("an RFC 3161 TSTInfo that ends early");
  const std::optional<Asn1Element> time = fields.next("the TSTInfo's time");
  if (!time) unreadable("an RFC 3161 TSTInfo without its time");
  return tst_info.subspan(time->at, time->end - time->at);
}

std::uint64_t certificate_entry_offset(const PeHeaders& headers) {
  return headers.optional + 112 + 8 * CERTIFICATE_DIRECTORY;  // PE32+: 112 bytes of fields, then the directories
}

std::vector<ByteView> authenticode_parts(ByteView file, const PeHeaders& headers) {
  std::uint64_t end = file.size();
  if (headers.directories.size() > CERTIFICATE_DIRECTORY && headers.directories[CERTIFICATE_DIRECTORY].size != 0)
    end = std::min<std::uint64_t>(end, headers.directories[CERTIFICATE_DIRECTORY].rva);
  const std::uint64_t checksum = headers.checksum_offset(), entry = certificate_entry_offset(headers);
  if (entry + 8 > end) throw PackError("not a valid PE image: its certificate table lies inside its headers");
  return {file.subspan(0, checksum), file.subspan(checksum + 4, entry - checksum - 4),
          file.subspan(entry + 8, end - entry - 8)};
}

}  // namespace corvanta::pack
