// The pool behind the decoder's allocations: blocks come back to the next
// user, best fit first, and what no user takes is freed at the next trim.
#include "block_pool.hpp"

#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bin_reader.hpp"
#include "md5.hpp"

namespace corvanta {
namespace {

TEST(BlockPool, HandsBackTheBestFittingKeptBlock) {
  BlockPool pool;
  void* small = pool.allocate(100);
  void* large = pool.allocate(1000);
  void* huge = pool.allocate(100000);
  std::memset(small, 1, 100);
  std::memset(large, 2, 1000);
  std::memset(huge, 3, 100000);
  pool.give_back(small);
  pool.give_back(large);
  pool.give_back(huge);
  pool.give_back(nullptr);  // brotli may free null
  EXPECT_EQ(pool.kept_blocks(), 3u);
  EXPECT_EQ(pool.kept_bytes(), 101100u);

  const struct {
    std::size_t size;
    void* expected;  // null: a new block
  } cases[] = {
      {600, large},    // the smallest block that holds it
      {90, small},     // smaller than a kept block, within twice its size
      {60000, huge},
      {100, nullptr},  // nothing kept any more
  };
  std::vector<void*> taken;
  for (const auto& c : cases) {
    void* block = pool.allocate(c.size);
    std::memset(block, 4, c.size);  // the whole size is usable
    if (c.expected) {
      EXPECT_EQ(block, c.expected) << c.size;
    } else {
      EXPECT_TRUE(block != small && block != large && block != huge) << c.size;
    }
    taken.push_back(block);
  }
  for (void* block : taken) pool.give_back(block);
}

TEST(BlockPool, AKeptBlockServesNoMoreThanTwiceItsRequest) {
  BlockPool pool;
  void* ring = pool.allocate(4 << 20);
  pool.give_back(ring);
  // A table does not take the ring buffer: the decoder would then make a
  // second ring buffer beside it.
  void* table = pool.allocate(300 << 10);
  EXPECT_NE(table, ring);
  EXPECT_EQ(pool.allocate(3 << 20), ring);
  pool.give_back(ring);
  pool.give_back(table);
}

TEST(BlockPool, ALargerRingBufferReplacesTheSmallerOnes) {
  BlockPool pool;
  void* state = pool.allocate(5000);
  void* small_ring = pool.allocate(256 << 10);
  void* ring = pool.allocate(1 << 20);
  pool.give_back(state);
  pool.give_back(small_ring);
  pool.give_back(ring);
  EXPECT_EQ(pool.kept_blocks(), 3u);
  // None kept fits 4 MiB: the kept blocks of 64 KiB or more go.
  void* larger = pool.allocate(4 << 20);
  EXPECT_EQ(pool.kept_blocks(), 1u);
  EXPECT_EQ(pool.kept_bytes(), 5000u);
  pool.give_back(larger);
}

TEST(BlockPool, TrimKeepsNoMoreThanTheMostHeldAtOnce) {
  BlockPool pool;
  // One user holds 1 MiB and 64 bytes at once, then gives both back.
  void* a = pool.allocate(1 << 20);
  void* b = pool.allocate(64);
  pool.give_back(a);
  pool.give_back(b);
  pool.trim();
  EXPECT_EQ(pool.kept_blocks(), 2u);  // exactly the most held at once
  // The next user takes the large block and a new 300 KiB one.
  EXPECT_EQ(pool.allocate(1 << 20), a);
  void* c = pool.allocate(300 << 10);
  pool.give_back(c);
  pool.give_back(a);
  // Kept now: b, c and a, more than the 1 MiB + 300 KiB held at once: the
  // block kept longest (b) goes first.
  EXPECT_EQ(pool.kept_bytes(), (std::size_t{1} << 20) + (300 << 10) + 64);
  pool.trim();
  EXPECT_EQ(pool.kept_blocks(), 2u);
  EXPECT_EQ(pool.kept_bytes(), (std::size_t{1} << 20) + (300 << 10));
  // b is gone: 64 bytes now need a new block (c is more than twice as large).
  const std::size_t made = pool.made_blocks();
  void* d = pool.allocate(64);
  EXPECT_EQ(pool.made_blocks(), made + 1);
  pool.give_back(d);
  pool.free_kept();
  EXPECT_EQ(pool.kept_blocks(), 0u);
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& content, int window) {
  std::size_t size = BrotliEncoderMaxCompressedSize(content.size());
  std::vector<std::uint8_t> stream(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, window, BROTLI_MODE_GENERIC, content.size(), content.data(), &size,
                                    stream.data()));
  stream.resize(size);
  return stream;
}

// Entry after entry through one EntryMemory: each content comes back whole,
// the decoder's blocks are reused, and what stays kept is one decoder's.
TEST(DecompressEntryInto, ReusesTheContentBufferAndTheDecodersBlocks) {
  std::vector<std::vector<std::uint8_t>> contents;
  for (std::size_t size : {300000u, 300000u, 0u, 5u, 2000000u, 70000u}) {
    std::vector<std::uint8_t> content(size);
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>((i * 7 + size) % 251 + (i / 4096));
    contents.push_back(std::move(content));
  }
  EntryMemory memory;
  std::size_t most_kept = 0;
  const std::uint8_t* buffer = nullptr;
  std::size_t made_before_repeat = 0;
  std::size_t made_by_repeat = 0;
  for (const auto& content : contents) {
    // The second stream is like the first: its decoder needs no new block.
    if (&content == &contents[1]) made_before_repeat = memory.decoder_blocks.made_blocks();
    std::vector<std::uint8_t> stream = compress(content, 22);
    FileEntry entry{{}, ByteView(stream.data(), stream.size()), ".\\x"};
    ASSERT_TRUE(decompress_entry_into(entry, memory)) << content.size();
    ASSERT_EQ(memory.content.size(), content.size());
    EXPECT_EQ(as_string_view(md5_hex(memory.content.bytes())), as_string_view(md5_hex(content)));
    if (buffer) {
      EXPECT_EQ(memory.content.data(), buffer);  // the same reservation
    }
    buffer = memory.content.data();
    most_kept = std::max(most_kept, memory.decoder_blocks.kept_bytes());
    if (&content == &contents[1]) made_by_repeat = memory.decoder_blocks.made_blocks() - made_before_repeat;
  }
  EXPECT_GT(memory.decoder_blocks.kept_blocks(), 0u);
  EXPECT_GT(made_before_repeat, 0u);
  EXPECT_EQ(made_by_repeat, 0u);
  // A decoder at window 22 holds at most its 4 MiB ring buffer and its tables.
  EXPECT_LT(most_kept, std::size_t{6} << 20);
  // A damaged stream still fails, and the memory serves the next entry.
  std::vector<std::uint8_t> stream = compress(contents[0], 22);
  stream.resize(stream.size() / 2);
  FileEntry cut{{}, ByteView(stream.data(), stream.size()), ".\\x"};
  EXPECT_FALSE(decompress_entry_into(cut, memory));
  std::vector<std::uint8_t> good = compress(contents[3], 22);
  FileEntry entry{{}, ByteView(good.data(), good.size()), ".\\x"};
  ASSERT_TRUE(decompress_entry_into(entry, memory));
  EXPECT_EQ(as_string_view(md5_hex(memory.content.bytes())), as_string_view(md5_hex(contents[3])));
}

}  // namespace
}  // namespace corvanta
