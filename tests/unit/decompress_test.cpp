// Decoding one entry's stream: good streams of every size class come back
// byte for byte; truncated and corrupted ones, and ones with bytes after
// their end, give nothing ("Invalid Data"); decode_stream's outcome names
// each failure as a value.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bin_reader.hpp"
#include "brotli_stream.hpp"
#include "md5.hpp"
#include "stream_decoder.hpp"

namespace corvanta {
namespace {

using test::Bytes;
using test::brotli_stream;
using test::random_bytes;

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
    std::optional<OutputBuffer> out = decode(brotli_stream(c.content, c.quality));
    ASSERT_TRUE(out.has_value()) << c.name;
    ASSERT_EQ(out->size(), c.content.size()) << c.name;
    EXPECT_TRUE(c.content.empty() || std::memcmp(out->data(), c.content.data(), c.content.size()) == 0)
        << c.name;
  }
}

TEST(DecompressEntry, DamagedStreamsGiveNothing) {
  const Bytes good = brotli_stream(text(100000, 2));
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
  const Bytes good = brotli_stream(content);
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
      {"empty content", brotli_stream({}), StreamStatus::complete},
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
  ASSERT_TRUE(decode_stream(brotli_stream(content), md5, memory).ok());
  EXPECT_GT(count.total, 0);
  EXPECT_EQ(count.live, 0);
  EXPECT_EQ(as_string_view(md5.digest()), as_string_view(md5_hex(content)));
}

// A sink that counts what it is asked for.
class CountingSink final : public DecodeSink {
 public:
  std::span<std::uint8_t> free_space(std::size_t min_bytes) override {
    ++requests;
    room.resize(min_bytes);
    return room;
  }
  void commit(std::size_t count) override { committed += count; }
  int requests = 0;
  std::size_t committed = 0;
  Bytes room;
};

// A decoder that cannot be created is an outcome like the others: nothing is
// decoded and nothing is fatal here (the launcher's decompress_entry makes it
// the out-of-memory report, the packer its own out-of-memory error).
TEST(DecodeStream, ADecoderThatCannotBeCreatedIsAnOutcome) {
  int asked = 0;
  DecoderMemory no_memory{[](void* opaque, std::size_t) -> void* {
                            ++*static_cast<int*>(opaque);
                            return nullptr;
                          },
                          [](void*, void*) {}, &asked};
  CountingSink sink;
  const StreamDecode outcome = decode_stream(brotli_stream(text(5000, 4)), sink, no_memory);
  EXPECT_EQ(outcome.status, StreamStatus::no_memory);
  EXPECT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.decoder_error, nullptr);
  EXPECT_EQ(outcome.decoded, 0u);
  EXPECT_GT(asked, 0);
  EXPECT_EQ(sink.requests, 0);
  EXPECT_EQ(sink.committed, 0u);
}

// The error name an invalid outcome carries is the one the library gives for
// the stream handed over whole, including for an allocation that fails while
// decoding.
TEST(DecodeStream, AnInvalidStreamCarriesTheDecodersErrorName) {
  struct Budget {
    int blocks;  // allocations left before they fail
  };
  auto budgeted = [](Budget& budget) {
    return DecoderMemory{[](void* opaque, std::size_t size) -> void* {
                           auto* b = static_cast<Budget*>(opaque);
                           return b->blocks-- > 0 ? std::malloc(size) : nullptr;
                         },
                         [](void*, void* block) { std::free(block); }, &budget};
  };
  // The library driven directly: all input at once, output into one buffer.
  auto library_error = [](const Bytes& stream, const DecoderMemory& memory) -> std::string {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(memory.allocate, memory.free, memory.opaque);
    if (!state) return "no decoder";
    Bytes out(1 << 20);
    const std::uint8_t* next_in = stream.data();
    std::size_t available_in = stream.size();
    BrotliDecoderResult result;
    do {
      std::uint8_t* next_out = out.data();
      std::size_t available_out = out.size();
      result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    std::string name = result == BROTLI_DECODER_RESULT_ERROR
                           ? BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state))
                           : "no error";
    BrotliDecoderDestroyInstance(state);
    return name;
  };
  const Bytes good = brotli_stream(text(300000, 5));
  Bytes flipped = good;
  for (std::size_t i = 100; i < 400; ++i) flipped[i] ^= 0x5A;
  Bytes bad_header = good;
  bad_header[0] = 0xFF;
  const struct {
    const char* name;
    Bytes stream;
    int blocks;  // allocations the decoder gets, its own state included
  } cases[] = {
      {"300 bytes damaged", flipped, 1 << 20},
      {"a damaged first byte", bad_header, 1 << 20},
      {"no allocation after the decoder's own", good, 1},
  };
  std::set<std::string> names;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Budget ours{c.blocks}, theirs{c.blocks};
    CountingSink sink;
    const StreamDecode outcome = decode_stream(c.stream, sink, budgeted(ours));
    ASSERT_EQ(outcome.status, StreamStatus::invalid);
    ASSERT_NE(outcome.decoder_error, nullptr);
    EXPECT_EQ(std::string(outcome.decoder_error), library_error(c.stream, budgeted(theirs)));
    EXPECT_EQ(outcome.decoded, sink.committed);
    names.insert(outcome.decoder_error);
  }
  // Each damage has a name of its own: the name is the decoder's, not one text for all.
  EXPECT_EQ(names.size(), std::size(cases));
}

}  // namespace
}  // namespace corvanta
