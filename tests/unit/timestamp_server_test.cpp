// The Windows build's own RFC 3161 query and its reading of a reply: the
// query as libcrypto reads it, and replies with each part missing, changed
// or cut short, each in the words the Linux build uses.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ts.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "timestamp_server.hpp"

namespace corvanta::pack::test {

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes der(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const Bytes SHA256_OID{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
const Bytes SIGNED_DATA_OID{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
const Bytes TST_INFO_OID{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x10, 0x01, 0x04};
const Bytes DIGEST(32, 0xab);
const Bytes NONCE{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};

struct Parts {
  Bytes status = {0};
  std::optional<Bytes> algorithm = SHA256_OID;
  Bytes digest = DIGEST;
  std::optional<Bytes> nonce = NONCE;
  bool token = true;
  Bytes content_type = TST_INFO_OID;
};

// A TimeStampResp as a server sends it (the token's signer infos left out:
// the check reads the TSTInfo, and signtool checks the signature).
Bytes reply(const Parts& p) {
  Bytes algorithm = p.algorithm ? cat({der(0x06, *p.algorithm), der(0x05, {})}) : Bytes{};
  Bytes info = cat({der(0x02, {1}), der(0x06, {0x2b, 0x06, 0x01, 0x04, 0x01}),
                    der(0x30, cat({der(0x30, algorithm), der(0x04, p.digest)})), der(0x02, {7}),
                    der(0x18, {'2', '0', '2', '6', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}),
                    der(0x30, {0x02, 0x01, 0x01}), p.nonce ? der(0x02, *p.nonce) : Bytes{}});
  Bytes token = der(0x30, cat({der(0x06, SIGNED_DATA_OID),
                               der(0xa0, der(0x30, cat({der(0x02, {3}), der(0x31, {}),
                                                        der(0x30, cat({der(0x06, p.content_type),
                                                                       der(0xa0, der(0x04, der(0x30, info)))})),
                                                        der(0x31, {})})))}));
  return der(0x30, cat({der(0x30, der(0x02, p.status)), p.token ? token : Bytes{}}));
}

}  // namespace

TEST(TimestampQuery, IsTheRequestLibcryptoReads) {
  const Bytes query = timestamp_query(DIGEST, NONCE);
  const unsigned char* at = query.data();
  TS_REQ* request = d2i_TS_REQ(nullptr, &at, static_cast<long>(query.size()));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(at, query.data() + query.size());
  EXPECT_EQ(TS_REQ_get_version(request), 1);
  EXPECT_EQ(TS_REQ_get_cert_req(request), 1);
  TS_MSG_IMPRINT* imprint = TS_REQ_get_msg_imprint(request);
  EXPECT_EQ(OBJ_obj2nid(TS_MSG_IMPRINT_get_algo(imprint)->algorithm), NID_sha256);
  const ASN1_OCTET_STRING* digest = TS_MSG_IMPRINT_get_msg(imprint);
  EXPECT_EQ(Bytes(ASN1_STRING_get0_data(digest), ASN1_STRING_get0_data(digest) + ASN1_STRING_length(digest)), DIGEST);
  BIGNUM* nonce = ASN1_INTEGER_to_BN(TS_REQ_get_nonce(request), nullptr);
  char* nonce_hex = BN_bn2hex(nonce);
  EXPECT_STREQ(nonce_hex, "123456789ABCDEF0");
  OPENSSL_free(nonce_hex);
  BN_free(nonce);
  TS_REQ_free(request);
}

TEST(TimestampReply, EachFaultInItsOwnWords) {
  auto with = [](auto change) {
    Parts parts;
    change(parts);
    return reply(parts);
  };
  Bytes good = reply({});
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes cut(good.begin(), good.end() - 1);
  Bytes big_status = with([](Parts& p) { p.status = {0x80}; });  // negative: no status at all
  struct Case {
    const char* name;
    Bytes reply;
    std::optional<std::string> fault;
  };
  const std::vector<Case> cases = {
      {"granted", good, std::nullopt},
      {"granted with modifications", with([](Parts& p) { p.status = {1}; }), std::nullopt},
      {"no bytes", {}, TIMESTAMP_NO_REPLY},
      {"text", Bytes{'h', 'i'}, TIMESTAMP_NO_REPLY},
      {"a byte past the reply", trailing, TIMESTAMP_NO_REPLY},
      {"a byte short", cut, TIMESTAMP_NO_REPLY},
      {"a negative status", big_status, TIMESTAMP_NO_REPLY},
      {"rejection", with([](Parts& p) { p.status = {2}; p.token = false; }), timestamp_refused(2)},
      {"waiting", with([](Parts& p) { p.status = {3}; }), timestamp_refused(3)},
      {"a status past the names", with([](Parts& p) { p.status = {0x01, 0x00}; }), timestamp_refused(256)},
      {"granted with no token", with([](Parts& p) { p.token = false; }), TIMESTAMP_NO_TOKEN},
      {"a token of other content", with([](Parts& p) { p.content_type = SIGNED_DATA_OID; }), TIMESTAMP_NO_TOKEN},
      {"another digest", with([](Parts& p) { p.digest.back() ^= 1; }), TIMESTAMP_OTHER_DIGEST},
      {"a shorter digest", with([](Parts& p) { p.digest.pop_back(); }), TIMESTAMP_OTHER_DIGEST},
      {"another algorithm", with([](Parts& p) { p.algorithm->back() = 2; }), TIMESTAMP_OTHER_DIGEST},
      {"no algorithm", with([](Parts& p) { p.algorithm.reset(); }), TIMESTAMP_OTHER_DIGEST},
      {"another nonce", with([](Parts& p) { p.nonce->back() ^= 1; }), TIMESTAMP_OTHER_NONCE},
      {"the nonce with a leading zero", with([](Parts& p) { p.nonce->insert(p.nonce->begin(), 0); }),
       TIMESTAMP_OTHER_NONCE},
      {"no nonce", with([](Parts& p) { p.nonce.reset(); }), TIMESTAMP_OTHER_NONCE},
  };
  for (const Case& c : cases) EXPECT_EQ(timestamp_reply_fault(c.reply, DIGEST, NONCE), c.fault) << c.name;
}

TEST(TimestampReply, EveryCutOfAGoodReplyIsNoReply) {
  const Bytes good = reply({});
  for (std::size_t size = 0; size < good.size(); ++size)
    EXPECT_EQ(timestamp_reply_fault(ByteView(good).first(size), DIGEST, NONCE), TIMESTAMP_NO_REPLY) << size;
}

}  // namespace corvanta::pack::test
