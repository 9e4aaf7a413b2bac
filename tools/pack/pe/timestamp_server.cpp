#include "timestamp_server.hpp"

#include <cstring>

#include "authenticode.hpp"
#include "pack_error.hpp"

namespace corvanta::pack {

namespace {

constexpr std::uint8_t INTEGER = 0x02, OCTET_STRING = 0x04, OID = 0x06, SEQUENCE = 0x30, EXPLICIT_0 = 0xa0;

// A DER element of `tag` around `content` (definite length, short or long form).
std::vector<std::uint8_t> der(std::uint8_t tag, const std::vector<std::uint8_t>& content) {
  std::vector<std::uint8_t> out{tag};
  const std::size_t size = content.size();
  if (size < 0x80) {
    out.push_back(static_cast<std::uint8_t>(size));
  } else {
    std::vector<std::uint8_t> length;
    for (std::size_t n = size; n; n >>= 8) length.insert(length.begin(), static_cast<std::uint8_t>(n));
    out.push_back(static_cast<std::uint8_t>(0x80 | length.size()));
    out.insert(out.end(), length.begin(), length.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The elements inside the constructed element `outer` of `bytes`, in order.
std::vector<Asn1Element> children(ByteView bytes, const Asn1Element& outer) {
  std::vector<Asn1Element> out;
  for (std::size_t at = outer.content; at < outer.content_end;) {
    const std::optional<Asn1Element> child = asn1_element(bytes, at, outer.content_end);
    if (!child) return {};  // a malformed child: the caller finds too few
    out.push_back(*child);
    at = child->end;
  }
  return out;
}

ByteView content_of(ByteView bytes, const Asn1Element& element) {
  return bytes.subspan(element.content, element.content_end - element.content);
}

bool same(ByteView a, ByteView b) { return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0; }

// The TSTInfo in the token, a ContentInfo of SignedData whose
// encapContentInfo holds it in an OCTET STRING; nothing when it is not there.
std::optional<ByteView> tst_info_of(ByteView bytes, const Asn1Element& token) {
  const std::vector<Asn1Element> info = children(bytes, token);
  if (token.tag != SEQUENCE || info.size() < 2 || info[0].tag != OID ||
      oid_text(content_of(bytes, info[0])) != "1.2.840.113549.1.7.2" || info[1].tag != EXPLICIT_0)
    return std::nullopt;
  const std::vector<Asn1Element> wrapper = children(bytes, info[1]);
  if (wrapper.size() != 1 || wrapper[0].tag != SEQUENCE) return std::nullopt;
  const std::vector<Asn1Element> signed_data = children(bytes, wrapper[0]);
  if (signed_data.size() < 3 || signed_data[2].tag != SEQUENCE) return std::nullopt;
  const std::vector<Asn1Element> content = children(bytes, signed_data[2]);
  if (content.size() != 2 || content[0].tag != OID ||
      oid_text(content_of(bytes, content[0])) != "1.2.840.113549.1.9.16.1.4" || content[1].tag != EXPLICIT_0)
    return std::nullopt;
  const std::vector<Asn1Element> octets = children(bytes, content[1]);
  if (octets.size() != 1 || octets[0].tag != OCTET_STRING) return std::nullopt;
  return content_of(bytes, octets[0]);
}

}  // namespace

std::string timestamp_no_answer() {
  return "no answer within " + std::to_string(TIMESTAMP_ANSWER_SECONDS) + " seconds";
}

std::string timestamp_http_status(long status) { return "it answered HTTP " + std::to_string(status); }

std::string timestamp_refused(long status) {
  static const char* const names[] = {"granted", "grantedWithMods", "rejection", "waiting", "revocationWarning",
                                      "revocationNotification"};
  const std::string name = status >= 0 && status < 6 ? std::string(", ") + names[status] : "";
  return "it refused the time stamp (status " + std::to_string(status) + name + ")";
}

std::vector<std::uint8_t> timestamp_query(ByteView digest, ByteView nonce) {
  // SHA-256, 2.16.840.1.101.3.4.2.1
  const std::vector<std::uint8_t> sha256{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  const std::vector<std::uint8_t> imprint =
      der(SEQUENCE, joined({der(SEQUENCE, joined({der(OID, sha256), der(0x05, {})})),
                            der(OCTET_STRING, {digest.begin(), digest.end()})}));
  return der(SEQUENCE, joined({der(INTEGER, {1}), imprint, der(INTEGER, {nonce.begin(), nonce.end()}),
                               der(0x01, {0xff})}));
}

std::optional<std::string> timestamp_reply_fault(ByteView reply, ByteView digest, ByteView nonce) {
  const std::optional<Asn1Element> whole = asn1_element(reply, 0, reply.size());
  if (!whole || whole->end != reply.size() || whole->tag != SEQUENCE) return TIMESTAMP_NO_REPLY;
  const std::vector<Asn1Element> parts = children(reply, *whole);
  if (parts.empty() || parts.size() > 2 || parts[0].tag != SEQUENCE) return TIMESTAMP_NO_REPLY;
  const std::vector<Asn1Element> status_info = children(reply, parts[0]);
  if (status_info.empty() || status_info[0].tag != INTEGER) return TIMESTAMP_NO_REPLY;
  const ByteView status_bytes = content_of(reply, status_info[0]);
  if (status_bytes.empty() || status_bytes.size() > 4 || (status_bytes[0] & 0x80)) return TIMESTAMP_NO_REPLY;
  long status = 0;
  for (std::uint8_t byte : status_bytes) status = status << 8 | byte;
  if (status != 0 && status != 1) return timestamp_refused(status);  // granted, grantedWithMods
  if (parts.size() != 2) return TIMESTAMP_NO_TOKEN;
  const std::optional<ByteView> tst_info = tst_info_of(reply, parts[1]);
  if (!tst_info) return TIMESTAMP_NO_TOKEN;
  const std::optional<Asn1Element> info_element = asn1_element(*tst_info, 0, tst_info->size());
  if (!info_element || info_element->tag != SEQUENCE) return TIMESTAMP_NO_TOKEN;
  const std::vector<Asn1Element> info = children(*tst_info, *info_element);
  // version, policy, messageImprint, serialNumber, genTime, [accuracy], [ordering], [nonce], ...
  if (info.size() < 5 || info[2].tag != SEQUENCE) return TIMESTAMP_NO_TOKEN;
  const std::vector<Asn1Element> imprint = children(*tst_info, info[2]);
  if (imprint.size() != 2 || imprint[0].tag != SEQUENCE || imprint[1].tag != OCTET_STRING)
    return TIMESTAMP_OTHER_DIGEST;
  const std::vector<Asn1Element> algorithm = children(*tst_info, imprint[0]);
  if (algorithm.empty() || algorithm[0].tag != OID ||
      oid_text(content_of(*tst_info, algorithm[0])) != "2.16.840.1.101.3.4.2.1" ||
      !same(content_of(*tst_info, imprint[1]), digest))
    return TIMESTAMP_OTHER_DIGEST;
  for (std::size_t i = 5; i < info.size(); ++i)
    if (info[i].tag == INTEGER) {
      if (!same(content_of(*tst_info, info[i]), nonce)) return TIMESTAMP_OTHER_NONCE;
      return std::nullopt;
    }
  return TIMESTAMP_OTHER_NONCE;
}

void check_timestamp_urls(const std::vector<std::string>& urls) {
  for (const std::string& url : urls)
    if (!url.starts_with("http://") && !url.starts_with("https://"))
      throw PackError("--timestamp-url " + url + ": give the http:// or https:// address of an RFC 3161 time-stamp server");
}

std::string no_time_stamp(const std::vector<std::string>& urls, const std::vector<std::string>& reasons) {
  const std::string advice = "; try again later, or give another server";
  if (urls.size() == 1)
    return "--timestamp-url " + urls[0] + ": the time-stamp server gave no time stamp (" + reasons[0] + ")" + advice;
  std::string named, why;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    named += (i ? ", " : "") + urls[i];
    why += (i ? "; " : "") + urls[i] + ": " + reasons[i];
  }
  return "--timestamp-url " + named + ": none of the time-stamp servers gave a time stamp (" + why + ")" + advice;
}

std::vector<std::string> answering_timestamp_servers(const std::vector<std::string>& urls) {
  std::vector<std::string> reasons;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    std::optional<std::string> fault;
    for (int attempt = 0; attempt < TIMESTAMP_TRIES; ++attempt)
      if (!(fault = timestamp_server_fault(urls[i]))) return {urls.begin() + i, urls.end()};
    reasons.push_back(*fault);
  }
  throw PackError(no_time_stamp(urls, reasons));
}

}  // namespace corvanta::pack
