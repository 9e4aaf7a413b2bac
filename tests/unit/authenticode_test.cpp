// The packer's own reader of what an Authenticode signature signs: the BER
// elements at and past each bound, OIDs, the SignedData of an
// SpcIndirectDataContent with each part missing, and the bounded read of a
// signer's result.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "authenticode.hpp"
#include "input_file.hpp"
#include "pack_error.hpp"
#include "pe_test_image.hpp"

namespace corvanta::pack::test {
namespace {

Bytes tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(content.size() >> 8),
                           static_cast<std::uint8_t>(content.size())});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }

const Bytes SIGNED_DATA_OID = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
const Bytes INDIRECT_DATA_OID = {0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04};
const Bytes SHA256_OID = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
const Bytes DATA_OID = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
const Bytes VERSION = {0x02, 0x01, 0x01};
const Bytes DIGEST(32, 0xab);

Bytes indirect_data() {
  return seq({seq({tlv(0x06, {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x0f})}),
              seq({seq({SHA256_OID, {0x05, 0x00}}), tlv(0x04, DIGEST)})});
}

// ContentInfo { signedData, [0] SignedData { ..., signerInfos } } with `content`.
Bytes signature(const Bytes& content_type, const Bytes& content, const Bytes& after_content) {
  return seq({SIGNED_DATA_OID,
              tlv(0xA0, seq({VERSION, tlv(0x31, seq({SHA256_OID})), seq({content_type, tlv(0xA0, content)}),
                             after_content}))});
}

TEST(Authenticode, ElementsAtAndPastEachBound) {
  const std::vector<std::uint8_t> long_content(0x100, 0x41);
  const struct {
    const char* name;
    Bytes bytes;
    std::optional<std::size_t> content, end;  // nothing: refused
  } cases[] = {
      {"short form", {0x04, 0x02, 1, 2}, 2, 4},
      {"short form, one byte short", {0x04, 0x02, 1}, std::nullopt, std::nullopt},
      {"empty", {0x05, 0x00}, 2, 2},
      {"a tag alone", {0x04}, std::nullopt, std::nullopt},
      {"long form", cat({{0x04, 0x82, 0x01, 0x00}, long_content}), 4, 0x104},
      {"long form, one byte short", cat({{0x04, 0x82, 0x01, 0x01}, long_content}), std::nullopt, std::nullopt},
      {"long form of nine digits", {0x04, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, std::nullopt, std::nullopt},
      {"long form of 2^64 - 1", {0x04, 0x88, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, std::nullopt,
       std::nullopt},
      {"indefinite", {0x30, 0x80, 0x04, 0x01, 7, 0x00, 0x00}, 2, 7},
      {"indefinite, nested", {0x30, 0x80, 0x30, 0x80, 0x00, 0x00, 0x00, 0x00}, 2, 8},
      {"indefinite without its end", {0x30, 0x80, 0x04, 0x01, 7}, std::nullopt, std::nullopt},
      {"indefinite primitive", {0x04, 0x80, 0x00, 0x00}, std::nullopt, std::nullopt},
      {"a child past the end", {0x30, 0x80, 0x04, 0x05, 7, 0x00, 0x00}, std::nullopt, std::nullopt},
      {"a tag number in two bytes", {0x1f, 0x81, 0x01, 0x01, 9}, 4, 5},
      {"a tag number that never ends", {0x1f, 0x81, 0x81}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Asn1Element> e = asn1_element(c.bytes, 0, c.bytes.size());
    ASSERT_EQ(e.has_value(), c.content.has_value());
    if (!e) continue;
    EXPECT_EQ(e->content, *c.content);
    EXPECT_EQ(e->end, *c.end);
  }
}

TEST(Authenticode, NestingIsBounded) {
  // Indefinite lengths nested 32 deep are read; one more is refused.
  for (const int depth : {32, 33}) {
    Bytes bytes;
    for (int i = 0; i < depth; ++i) bytes.insert(bytes.end(), {0x30, 0x80});
    for (int i = 0; i < depth; ++i) bytes.insert(bytes.end(), {0x00, 0x00});
    EXPECT_EQ(asn1_element(bytes, 0, bytes.size()).has_value(), depth == 32) << depth;
  }
}

TEST(Authenticode, ObjectIdentifiers) {
  const struct {
    Bytes content;
    std::string text;
  } cases[] = {
      {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, "2.16.840.1.101.3.4.2.1"},
      {{0x2b, 0x0e, 0x03, 0x02, 0x1a}, "1.3.14.3.2.26"},
      {{0x88, 0x37}, "2.999"},
      {{0x2b, 0x86}, ""},  // cut inside an arc
      {{}, ""},
      {{0x2b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, ""},  // an arc past 64 bits
  };
  for (const auto& c : cases) EXPECT_EQ(oid_text(c.content), c.text);
  EXPECT_EQ(digest_algorithm_of("2.16.840.1.101.3.4.2.1"), DigestAlgorithm::sha256);
  EXPECT_EQ(digest_algorithm_of("1.2.840.113549.2.5"), std::nullopt);  // MD5
}

TEST(Authenticode, WhatASignatureSigns) {
  const Bytes signer = seq({VERSION});
  const Bytes signers = tlv(0x31, cat({signer, signer}));
  const Bytes certificates = tlv(0xA0, seq({VERSION}));
  const struct {
    const char* name;
    Bytes pkcs7;
    std::string refused;  // empty: read, with `signers` signers
    std::size_t signers = 0;
  } cases[] = {
      {"two signers", signature(INDIRECT_DATA_OID, indirect_data(), signers), "", 2},
      {"certificates, no signer", signature(INDIRECT_DATA_OID, indirect_data(), cat({certificates, tlv(0x31, {})})),
       "", 0},
      {"no SignerInfos", signature(INDIRECT_DATA_OID, indirect_data(), certificates), "no SignerInfos"},
      {"no SignedData", seq({SIGNED_DATA_OID}), "no SignedData content"},
      {"another content type", seq({DATA_OID}), "a PKCS#7 that is no SignedData"},
      {"data signed", signature(DATA_OID, tlv(0x04, DIGEST), signers),
       "a SignedData whose content is no SpcIndirectDataContent"},
      {"no digest", signature(INDIRECT_DATA_OID, seq({seq({})}), signers),
       "no SpcIndirectDataContent messageDigest"},
      {"a digest of no OCTET STRING",
       signature(INDIRECT_DATA_OID, seq({seq({}), seq({seq({SHA256_OID}), tlv(0x24, {})})}), signers),
       "no messageDigest digest"},
      {"no ContentInfo", {0x04, 0x00}, "no PKCS#7 ContentInfo"},
      {"a ContentInfo cut short", Bytes(SIGNED_DATA_OID.begin(), SIGNED_DATA_OID.end() - 1),
       "no PKCS#7 ContentInfo"},
      {"the 11 bytes of a ContentInfo", {0x30, 0x80, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02,
                                         0x00, 0x00},
       "no SignedData content"},
      {"a malformed element inside", seq({SIGNED_DATA_OID, Bytes{0xA0, 0x80, 0x30}}),
       "a malformed element where SignedData content should be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refused = error_of([&] { signed_digest(c.pkcs7); });
    if (c.refused.empty()) {
      ASSERT_EQ(refused, "(no error)");
      const SignedDigest read = signed_digest(c.pkcs7);
      EXPECT_EQ(read.algorithm, "2.16.840.1.101.3.4.2.1");
      EXPECT_EQ(read.digest, DIGEST);
      EXPECT_EQ(read.signers, c.signers);
    } else {
      EXPECT_EQ(refused, "the signature cannot be read: " + c.refused);
    }
  }
}

TEST(Authenticode, TheTimeOfATstInfo) {
  const Bytes time = tlv(0x18, Bytes{'2', '0', '2', '3', '1', '1', '1', '4', '2', '2', '1', '3', '2', '0', 'Z'});
  const Bytes info = seq({VERSION, SHA256_OID, seq({}), VERSION, time});
  const ByteView found = tst_info_time(info);
  EXPECT_EQ(Bytes(found.begin(), found.end()), time);
  EXPECT_EQ(error_of([&] { tst_info_time(seq({VERSION, SHA256_OID, seq({}), VERSION})); }),
            "the signature cannot be read: an RFC 3161 TSTInfo without its time");
  EXPECT_EQ(error_of([&] { tst_info_time(seq({VERSION})); }),
            "the signature cannot be read: an RFC 3161 TSTInfo that ends early");
  EXPECT_EQ(error_of([&] { tst_info_time(VERSION); }),
            "the signature cannot be read: an RFC 3161 TSTInfo that is no sequence");
}

TEST(Authenticode, DigestsOfKnownText) {
  const std::string abc = "abc";
  const ByteView bytes(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size());
  auto hex = [](const std::vector<std::uint8_t>& digest) {
    std::string text;
    for (std::uint8_t b : digest) text += "0123456789abcdef"[b >> 4], text += "0123456789abcdef"[b & 15];
    return text;
  };
  // FIPS 180-2's test vector, the text fed in two parts.
  EXPECT_EQ(hex(digest_of(DigestAlgorithm::sha256, {bytes.subspan(0, 1), bytes.subspan(1)})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(digest_of(DigestAlgorithm::sha1, {bytes})), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Authenticode, ASignersResultIsReadUpToItsBound) {
  const std::filesystem::path file =
      std::filesystem::path(::testing::TempDir()) / ("corvanta-read-up-to." + std::to_string(::getpid()));
  { std::ofstream(file, std::ios::binary) << std::string(1000, 'x'); }
  for (const std::uint64_t bound : {1000u, 999u, 0u}) {
    std::uint64_t size = 0;
    const std::optional<std::vector<std::uint8_t>> read = read_file_up_to(file, bound, size);
    EXPECT_EQ(read.has_value(), bound == 1000) << bound;
    EXPECT_EQ(size, 1000u);
    if (read) {
      EXPECT_EQ(read->size(), 1000u);
    }
  }
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace corvanta::pack::test
