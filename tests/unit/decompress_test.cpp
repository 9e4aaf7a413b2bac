// Decoding one entry's stream: good streams of every size class come back
// byte for byte; truncated and corrupted ones, and ones with bytes after
// their end, give nothing ("Invalid Data").
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bin_reader.hpp"
#include "md5.hpp"
#include "stream_decoder.hpp"

namespace corvanta {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes compress(const Bytes& content, int quality = 5, int window = 24) {
  std::size_t size = BrotliEncoderMaxCompressedSize(content.size());
  Bytes stream(size ? size : 16);
  size = stream.size();
  EXPECT_TRUE(BrotliEncoderCompress(quality, window, BROTLI_MODE_GENERIC, content.size(),
                                    content.data(), &size, stream.data()));
  stream.resize(size);
  return stream;
}

Bytes random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// Words drawn at random: entropy-coded, unlike random bytes, which the encoder
// stores as they are (so damage to them cannot be seen).
Bytes text(std::size_t size, unsigned seed) {
  static const char* const words[] = {"alpha ", "beta ", "gamma ", "delta ", "launcher ", "\n"};
  std::mt19937 random(seed);
  Bytes bytes;
  while (bytes.size() < size) {
    const char* word = words[random() % 6];
    bytes.insert(bytes.end(), word, word + std::strlen(word));
  }
  bytes.resize(size);
  return bytes;
}

// Never zero: a lost or misplaced piece would not hide among fresh zero pages.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(1 + i % 251);
  return bytes;
}

std::optional<OutputBuffer> decode(const Bytes& stream) {
  FileEntry entry{{}, ByteView(stream.data(), stream.size()), ".\\x"};
  return decompress_entry(entry);
}

TEST(DecompressEntry, GoodStreamsComeBackWhole) {
  const struct {
    const char* name;
    Bytes content;
    int quality;
  } cases[] = {
      {"empty", {}, 5},
      {"one byte", {'x'}, 5},
      // Incompressible: the stream spans many 4096-byte input pieces.
      {"1 MiB random", random_bytes(1 << 20, 1), 5},
      // Expands about a thousandfold: the output buffer grows many times per input piece.
      {"16 MiB pattern", pattern(16 << 20), 1},
      // Past the output buffer's first reservation of address space, so the
      // content moves once to a larger one.
      {"257 MiB pattern", pattern((257u << 20) + 3), 1},
  };
  for (const auto& c : cases) {
    std::optional<OutputBuffer> out = decode(compress(c.content, c.quality));
    ASSERT_TRUE(out.has_value()) << c.name;
    ASSERT_EQ(out->size(), c.content.size()) << c.name;
    EXPECT_TRUE(c.content.empty() || std::memcmp(out->data(), c.content.data(), c.content.size()) == 0)
        << c.name;
  }
}

TEST(DecompressEntry, DamagedStreamsGiveNothing) {
  const Bytes good = compress(text(100000, 2));
  ASSERT_GT(good.size(), 1000u);
  ASSERT_TRUE(decode(good).has_value());
  auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + n); };
  Bytes flipped = good;
  for (std::size_t i = 500; i < 564; ++i) flipped[i] ^= 0xFF;
  Bytes reserved_window = good;
  // Window-size bits 1 000 001: a value RFC 7932 reserves.
  reserved_window[0] = 0x11;
  auto with_tail = [&](const Bytes& tail) {
    Bytes stream = good;
    stream.insert(stream.end(), tail.begin(), tail.end());
    return stream;
  };
  const struct {
    const char* name;
    Bytes stream;
  } cases[] = {
      {"no bytes at all", {}},
      {"cut after the first byte", cut(1)},
      {"cut in the middle", cut(good.size() / 2)},
      {"last byte missing", cut(good.size() - 1)},
      {"64 bytes inverted mid-stream", flipped},
      {"reserved window size", reserved_window},
      // One stream per record, ending where the record does.
      {"a zero byte after the end", with_tail({0})},
      {"a second stream after the end", with_tail(good)},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode(c.stream).has_value()) << c.name;
}

// One decoder for the launcher and the packer: the same stream gets the same
// outcome into the content buffer and into an MD5, and bytes after the end
// are a fault for both.
TEST(DecodeStream, OneOutcomeForEverySink) {
  const Bytes content = text(300000, 3);
  const Bytes good = compress(content);
  Bytes flipped = good;
  for (std::size_t i = 200; i < 264; ++i) flipped[i] ^= 0xFF;
  Bytes with_tail = good;
  with_tail.push_back(0);
  const struct {
    const char* name;
    Bytes stream;
    StreamStatus status;
  } cases[] = {
      {"whole stream", good, StreamStatus::complete},
      {"empty content", compress({}), StreamStatus::complete},
      {"no bytes at all", {}, StreamStatus::truncated},
      {"cut in the middle", Bytes(good.begin(), good.begin() + good.size() / 2), StreamStatus::truncated},
      {"64 bytes inverted", flipped, StreamStatus::invalid},
      {"a zero byte after the end", with_tail, StreamStatus::trailing_bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Md5Sink md5;
    const StreamDecode hashed = decode_stream(c.stream, md5);
    EXPECT_EQ(hashed.status, c.status);
    EXPECT_EQ(hashed.ok(), c.status == StreamStatus::complete);
    EXPECT_EQ(hashed.decoder_error != nullptr, c.status == StreamStatus::invalid);
    EXPECT_EQ(decode(c.stream).has_value(), hashed.ok());
    if (hashed.ok()) {
      const std::optional<OutputBuffer> out = decode(c.stream);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(hashed.decoded, out->size());
      EXPECT_EQ(as_string_view(md5.digest()), as_string_view(md5_hex(out->bytes())));
    }
  }
  // The digest is of the whole content, across many pieces of output.
  Md5Sink md5;
  ASSERT_TRUE(decode_stream(good, md5).ok());
  EXPECT_EQ(as_string_view(md5.digest()), as_string_view(md5_hex(content)));
}

// The decoder's blocks come from the hooks it is given, and all go back.
TEST(DecodeStream, TheDecoderAllocatesThroughItsHooks) {
  struct Count {
    int live = 0;
    int total = 0;
  } count;
  DecoderMemory memory{
      [](void* opaque, std::size_t size) {
        auto* c = static_cast<Count*>(opaque);
        ++c->live;
        ++c->total;
        return std::malloc(size);
      },
      [](void* opaque, void* block) {
        if (!block) return;
        --static_cast<Count*>(opaque)->live;
        std::free(block);
      },
      &count};
  const Bytes content = pattern(1 << 20);
  Md5Sink md5;
  ASSERT_TRUE(decode_stream(compress(content), md5, memory).ok());
  EXPECT_GT(count.total, 0);
  EXPECT_EQ(count.live, 0);
  EXPECT_EQ(as_string_view(md5.digest()), as_string_view(md5_hex(content)));
}

}  // namespace
}  // namespace corvanta
