// A file's stream from several encoders: how a file is cut, and that the
// parts joined end to end decode, with the system's Brotli decoder, to the
// content, for every quality and for the cuts that are easy to get wrong.
#include "part_compressor.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "pack_test_tree.hpp"

namespace corvanta::pack {
namespace {

using test::Bytes;

// Words, repeats from far back, and runs of random bytes, so that each part
// meets literals, matches and static-dictionary words.
Bytes mixed_content(std::size_t size, std::uint64_t seed) {
  static const char* const WORDS[] = {"the ", "window ", "of ", "stream ", "encoder ", "part ", "\n", "launcher "};
  std::mt19937_64 random(seed);
  Bytes out;
  while (out.size() < size) {
    switch (random() % 3) {
      case 0:
        for (int i = 0; i < 40; ++i) for (const char* c = WORDS[random() % 8]; *c; ++c) out.push_back(*c);
        break;
      case 1:
        if (out.size() > 1000) {
          std::size_t from = random() % (out.size() - 500);
          out.insert(out.end(), out.begin() + from, out.begin() + from + 500);
        }
        break;
      default:
        for (int i = 0; i < 300; ++i) out.push_back(static_cast<std::uint8_t>(random()));
    }
  }
  out.resize(size);
  return out;
}

// The stream decoded by the system's decoder; nothing when it is not one
// whole stream (damaged, cut short, or with bytes after its end).
std::optional<Bytes> decoded(const Bytes& stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  Bytes out;
  const std::uint8_t* next_in = stream.data();
  std::size_t available_in = stream.size();
  BrotliDecoderResult result;
  do {
    std::uint8_t buffer[1 << 16];
    std::uint8_t* next_out = buffer;
    std::size_t available_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.insert(out.end(), buffer, next_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

// The content cut at the given part lengths (the last ends the stream).
std::vector<Part> cut(const std::vector<std::uint64_t>& lengths) {
  std::vector<Part> parts;
  std::uint64_t offset = 0;
  for (std::uint64_t length : lengths) {
    parts.push_back({offset, length, false});
    offset += length;
  }
  parts.back().last = true;
  return parts;
}

Bytes joined(const Bytes& content, const std::vector<Part>& parts, int quality, int window) {
  std::vector<Bytes> streams;
  for (const Part& part : parts) streams.push_back(compress_part(content, part, quality, window));
  return join_parts(streams);
}

TEST(PartCompressor, CutsAFileIntoPartsOfTheSizeGiven) {
  struct Case {
    std::uint64_t size, part_size;
    std::vector<Part> parts;
  };
  const Case cases[] = {
      {0, 16, {{0, 0, true}}},
      {100, 0, {{0, 100, true}}},                      // 0: one encoder per file
      {16, 16, {{0, 16, true}}},                       // exactly one part long
      {17, 16, {{0, 16, false}, {16, 1, true}}},       // one byte over
      {32, 16, {{0, 16, false}, {16, 16, true}}},      // no empty last part
      {40, 16, {{0, 16, false}, {16, 16, false}, {32, 8, true}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parts_of(c.size, c.part_size), c.parts) << c.size << " bytes in parts of " << c.part_size;
}

TEST(PartCompressor, JoinedPartsDecodeToTheContent) {
  struct Case {
    std::string name;
    Bytes content;
    std::vector<Part> parts;
    int quality;
    int window;
  };
  const Bytes mixed = mixed_content(120000, 1);
  std::vector<Case> cases = {
      {"an empty last part", mixed, cut({120000, 0}), 9, 22},
      {"parts shorter than the window", mixed, parts_of(mixed.size(), 7000), 9, 16},
      {"parts longer than the window", mixed, parts_of(mixed.size(), 5000), 9, 10},
      {"a file exactly one part long", mixed, parts_of(mixed.size(), mixed.size()), 11, 22},
      {"parts of one byte", mixed_content(300, 2), parts_of(300, 1), 5, 22},
      {"a one-byte part between long ones", mixed, cut({60000, 1, 59999}), 11, 18},
      {"incompressible data", test::random_bytes(200000, 3), parts_of(200000, 65536), 11, 22},
      {"an empty file", {}, parts_of(0, 1000), 11, 22},
      // Qualities 0 and 1 write a window of at least 18 bits into the
      // header; the parts after it must keep to the same window.
      {"quality 0 with the smallest window", mixed, parts_of(mixed.size(), 30000), 0, 10},
      {"quality 1 with the smallest window", mixed, parts_of(mixed.size(), 30000), 1, 10},
  };
  for (int quality = 0; quality <= 11; ++quality)
    cases.push_back({"quality " + std::to_string(quality), mixed, parts_of(mixed.size(), 50000), quality, 22});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = joined(c.content, c.parts, c.quality, c.window);
    std::optional<Bytes> content = decoded(stream);
    ASSERT_TRUE(content.has_value()) << "the joined parts are not one stream";
    EXPECT_TRUE(*content == c.content) << "decoded to " << content->size() << " bytes of other content";
  }
}

TEST(PartCompressor, EveryPartButTheLastIsNeededAndNoneIsAStreamAlone) {
  // A flushed part ends the decoder's input short: the stream goes on.
  const Bytes content = mixed_content(90000, 4);
  const std::vector<Part> parts = parts_of(content.size(), 30000);
  Bytes first = compress_part(content, parts[0], 9, 22);
  EXPECT_FALSE(decoded(first).has_value()) << "the first part alone ended the stream";
  Bytes without_middle = join_parts({first, compress_part(content, parts[2], 9, 22)});
  std::optional<Bytes> skipped = decoded(without_middle);
  EXPECT_FALSE(skipped && *skipped == content);
}

TEST(PartCompressor, APartFedInPiecesIsTheSameStream) {
  // The packer feeds a part as it reads it; the benchmark feeds it whole.
  // (Qualities 0 and 1 compress each piece as it comes, so their stream
  // depends on the pieces: the packer's are always the same, 1 MiB each.)
  const Bytes content = mixed_content(100000, 5);
  const Part part{40000, 60000, true};
  for (int quality : {2, 5, 11}) {
    PartEncoder encoder(part, quality, 20);
    Bytes stream;
    for (std::size_t at = 0; at < part.length; at += 7777) {
      std::size_t take = std::min<std::size_t>(7777, part.length - at);
      ASSERT_TRUE(encoder.add({content.data() + part.offset + at, take}, at + take == part.length, stream));
    }
    EXPECT_TRUE(stream == compress_part(content, part, quality, 20)) << "quality " << quality;
  }
}

}  // namespace
}  // namespace corvanta::pack
