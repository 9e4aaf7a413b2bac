// The pool behind the decoder's allocations: freed ranges serve the next
// request best fit first, neighbours merge, and an emptied region serves the
// next decoder from its first page.
#include "block_pool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bin_reader.hpp"
#include "brotli_stream.hpp"
#include "md5.hpp"

namespace corvanta {
namespace {

TEST(BlockPool, AFreedRangeServesTheNextRequestThatFitsItBest) {
  BlockPool pool;
  void* small = pool.allocate(100);
  void* keep1 = pool.allocate(16);
  void* large = pool.allocate(1000);
  void* keep2 = pool.allocate(16);
  void* huge = pool.allocate(100000);
  void* keep3 = pool.allocate(16);
  std::memset(small, 1, 100);
  std::memset(large, 2, 1000);
  std::memset(huge, 3, 100000);
  pool.give_back(small);
  pool.give_back(large);
  pool.give_back(huge);
  pool.give_back(nullptr);  // brotli may free null
  const std::size_t end = pool.end_in_use();

  const struct {
    std::size_t size;
    void* expected;  // null: at the end of what is in use
  } cases[] = {
      {600, large},  // the smallest free range that holds it
      {90, small},
      {60000, huge},
      {45000, nullptr},  // huge's rest is too small: no range holds it
  };
  std::vector<void*> taken;
  for (const auto& c : cases) {
    void* block = pool.allocate(c.size);
    std::memset(block, 4, c.size);  // the whole size is usable
    if (c.expected) {
      EXPECT_EQ(block, c.expected) << c.size;
    } else {
      EXPECT_GE(static_cast<std::uint8_t*>(block), static_cast<std::uint8_t*>(keep3)) << c.size;
    }
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
    taken.push_back(block);
  }
  EXPECT_GT(pool.end_in_use(), end);
  for (void* block : taken) pool.give_back(block);
  for (void* block : {keep1, keep3, keep2}) pool.give_back(block);
  EXPECT_EQ(pool.end_in_use(), 0u);
}

// What a decoder does: tables, then its ring buffer; a later block's tables
// in the place of the first's; all given back when it is destroyed. The
// next decoder writes the same pages.
TEST(BlockPool, FreedNeighboursMergeAndAnEmptyRegionStartsAgain) {
  BlockPool pool;
  void* table1 = pool.allocate(300 << 10);
  void* table2 = pool.allocate(100 << 10);
  void* ring = pool.allocate((4 << 20) + 42);
  pool.give_back(table2);
  pool.give_back(table1);
  // The two freed tables are one range now: a table larger than either fits.
  EXPECT_EQ(pool.allocate(350 << 10), table1);
  pool.give_back(table1);
  pool.give_back(ring);
  EXPECT_EQ(pool.end_in_use(), 0u);
  const std::size_t committed = pool.committed_bytes();
  EXPECT_GE(committed, (std::size_t{4} << 20) + (400 << 10));
  EXPECT_LT(committed, (std::size_t{4} << 20) + (600 << 10));

  // A smaller decoder next: the same first page, nothing more committed.
  void* state = pool.allocate(5000);
  EXPECT_EQ(state, table1);
  void* small_ring = pool.allocate((1 << 20) + 42);
  std::memset(small_ring, 5, (1 << 20) + 42);
  pool.give_back(small_ring);
  pool.give_back(state);
  EXPECT_EQ(pool.committed_bytes(), committed);

  pool.give_back_to_system();
  EXPECT_EQ(pool.committed_bytes(), 0u);
  EXPECT_NE(pool.allocate(64), nullptr);  // usable again
}

TEST(BlockPool, WhatTheRegionCannotHoldComesFromTheHeap) {
  BlockPool pool;
  void* first = pool.allocate(40 << 20);
  void* second = pool.allocate(40 << 20);  // beyond the region's end
  void* whole = pool.allocate(std::size_t{80} << 20);
  std::memset(second, 6, 40 << 20);
  std::memset(whole, 7, std::size_t{80} << 20);
  EXPECT_LT(pool.committed_bytes(), std::size_t{41} << 20);
  pool.give_back(second);
  pool.give_back(whole);
  EXPECT_GT(pool.end_in_use(), 0u);
  pool.give_back(first);
  EXPECT_EQ(pool.end_in_use(), 0u);
}

// Entry after entry through one EntryMemory: each content comes back whole,
// every block of each decoder comes back, and the region holds no more than
// one decoder needs, also over a stream of many meta-blocks.
TEST(DecompressEntryInto, ReusesTheContentBufferAndTheDecodersBlocks) {
  std::vector<std::vector<std::uint8_t>> contents;
  for (std::size_t size : {300000u, 300000u, 0u, 5u, 2000000u, 70000u, 12000000u}) {
    std::vector<std::uint8_t> content(size);
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>((i * 7 + size) % 251 + (i / 4096));
    contents.push_back(std::move(content));
  }
  EntryMemory memory;
  const std::uint8_t* buffer = nullptr;
  std::size_t committed_before_repeat = 0;
  for (const auto& content : contents) {
    if (&content == &contents[1]) committed_before_repeat = memory.decoder_blocks.committed_bytes();
    std::vector<std::uint8_t> stream = test::brotli_stream(content);
    FileEntry entry{{}, ByteView(stream.data(), stream.size()), ".\\x"};
    ASSERT_TRUE(decompress_entry_into(entry, memory)) << content.size();
    ASSERT_EQ(memory.content.size(), content.size());
    EXPECT_EQ(as_string_view(md5_hex(memory.content.bytes())), as_string_view(md5_hex(content)));
    if (buffer) {
      EXPECT_EQ(memory.content.data(), buffer);  // the same reservation
    }
    buffer = memory.content.data();
    EXPECT_EQ(memory.decoder_blocks.end_in_use(), 0u) << content.size();
    // The second stream is like the first: its decoder needs no new page.
    if (&content == &contents[1]) {
      EXPECT_EQ(memory.decoder_blocks.committed_bytes(), committed_before_repeat);
    }
  }
  EXPECT_GT(committed_before_repeat, 0u);
  // A decoder at window 22 holds at most its 4 MiB ring buffer and its tables.
  EXPECT_LT(memory.decoder_blocks.committed_bytes(), std::size_t{6} << 20);
  // A damaged stream still fails, and the memory serves the next entry.
  std::vector<std::uint8_t> stream = test::brotli_stream(contents[0]);
  stream.resize(stream.size() / 2);
  FileEntry cut{{}, ByteView(stream.data(), stream.size()), ".\\x"};
  EXPECT_FALSE(decompress_entry_into(cut, memory));
  std::vector<std::uint8_t> good = test::brotli_stream(contents[3]);
  FileEntry entry{{}, ByteView(good.data(), good.size()), ".\\x"};
  ASSERT_TRUE(decompress_entry_into(entry, memory));
  EXPECT_EQ(as_string_view(md5_hex(memory.content.bytes())), as_string_view(md5_hex(contents[3])));
}

}  // namespace
}  // namespace corvanta
