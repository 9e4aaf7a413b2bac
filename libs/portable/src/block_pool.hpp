// The memory behind the decoder's allocations: one reserved region whose
// pages serve decoder after decoder. The launcher makes a fresh Brotli
// decoder for every entry, and each allocates its state, its tables and its
// ring buffer (up to the window size) again. From the heap those are fresh
// pages time and again (Wine's heap gives a large block back to the system
// as soon as it is freed, and each fresh page costs a fault); here a block
// given back merges with its free neighbours, and once the decoder is gone
// the region is empty again and the next decoder writes the same pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream_decoder.hpp"

namespace corvanta {

class BlockPool {
 public:
  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool();

  // A block of at least `size` bytes, aligned for any type: the best-fitting
  // free range of the region, else the region's end. A request the region
  // cannot hold comes from the heap. Out of memory is fatal.
  void* allocate(std::size_t size);
  // Returns `block` (from allocate, or null) to the pool.
  void give_back(void* block);
  // Gives the region's pages back to the system. No block may be out.
  void give_back_to_system();

  // The region's pages committed now: the most its users have held at once,
  // kept for the next user.
  std::size_t committed_bytes() const { return committed_; }
  // The end of what is in use: 0 once every block is back.
  std::size_t end_in_use() const { return end_; }

  // The pool as the decoder's allocation hooks.
  DecoderMemory decoder_memory();

 private:
  struct Range {
    std::size_t offset;
    std::size_t size;
  };
  void take_end(std::size_t bytes);
  void free_range(Range range);

  std::uint8_t* region_ = nullptr;
  std::size_t committed_ = 0;
  std::size_t end_ = 0;
  // Free ranges below end_, in address order; none touches another or end_.
  std::vector<Range> free_;
};

}  // namespace corvanta
