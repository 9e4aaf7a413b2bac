// An allocator that keeps the blocks given back to it for the next user. The
// launcher makes a fresh Brotli decoder for every entry, and each decoder
// allocates its state, its tables and its ring buffer (up to the window
// size) again; large fresh blocks are fresh zero pages, which under Wine
// cost a fault each. The pool hands one decoder's blocks to the next.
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

  // A block of at least `size` bytes, aligned for any type: the smallest kept
  // one that fits and is at most twice the size, else a new one, which for
  // 64 KiB or more first frees the smaller kept blocks of 64 KiB or more.
  // Out of memory is fatal.
  void* allocate(std::size_t size);
  // Keeps `block` (from allocate, or null) for a later allocate.
  void give_back(void* block);
  // Frees the blocks kept longest until what is kept is no more than the
  // most its users have held at once: the pool never holds more than one
  // decoder's worth while no decoder is running.
  void trim();
  // Frees every kept block; blocks still out are not affected.
  void free_kept();

  std::size_t kept_bytes() const;
  std::size_t kept_blocks() const { return kept_.size(); }
  // How many blocks allocate has had to make so far.
  std::size_t made_blocks() const { return made_; }

  // The pool as the decoder's allocation hooks.
  DecoderMemory decoder_memory();

 private:
  void note_out(std::size_t size);

  struct Kept {
    void* block;
    std::size_t size;
  };
  std::vector<Kept> kept_;  // in the order they came back
  std::size_t made_ = 0;
  std::size_t out_bytes_ = 0;       // in blocks allocated and not given back
  std::size_t peak_out_bytes_ = 0;
};

}  // namespace corvanta
