#include "block_pool.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include "fatal.hpp"

namespace corvanta {
namespace {

// Each block starts with its size, so a block given back needs no lookup.
// The header keeps the caller's part aligned as malloc aligns.
constexpr std::size_t HEADER = alignof(std::max_align_t);
// From this size on a kept block may be a ring buffer, which a larger ring
// buffer makes useless.
constexpr std::size_t LARGE_BLOCK = 64 * 1024;

std::size_t& size_of(void* block) {
  return *reinterpret_cast<std::size_t*>(static_cast<std::uint8_t*>(block) - HEADER);
}

void free_block(void* block) { std::free(static_cast<std::uint8_t*>(block) - HEADER); }

}  // namespace

BlockPool::~BlockPool() { free_kept(); }

void* BlockPool::allocate(std::size_t size) {
  // The best fit among the kept blocks, at most twice the size: a table must
  // not take the ring buffer that the same decoder asks for next, which
  // would then be made anew beside it.
  auto fits = [size](std::size_t kept) { return kept >= size && kept / 2 <= size; };
  std::size_t best = kept_.size();
  for (std::size_t i = 0; i < kept_.size(); ++i)
    if (fits(kept_[i].size) && (best == kept_.size() || kept_[i].size < kept_[best].size)) best = i;
  if (best != kept_.size()) {
    void* block = kept_[best].block;
    note_out(kept_[best].size);
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
    return block;
  }
  // A large block that none fits replaces the smaller large ones: a decoder
  // holds one ring buffer, and the ones it outgrew would only sit beside it.
  if (size >= LARGE_BLOCK) {
    std::erase_if(kept_, [size](const Kept& k) {
      if (k.size < LARGE_BLOCK || k.size >= size) return false;
      free_block(k.block);
      return true;
    });
  }
  if (size > SIZE_MAX - HEADER) fatal_out_of_memory(size);
  auto* raw = static_cast<std::uint8_t*>(std::malloc(HEADER + size));
  if (!raw) fatal_out_of_memory(size);
  void* block = raw + HEADER;
  size_of(block) = size;
  ++made_;
  note_out(size);
  return block;
}

void BlockPool::note_out(std::size_t size) {
  out_bytes_ += size;
  peak_out_bytes_ = std::max(peak_out_bytes_, out_bytes_);
}

void BlockPool::give_back(void* block) {
  if (!block) return;
  std::size_t size = size_of(block);
  out_bytes_ -= size;
  kept_.push_back({block, size});
}

void BlockPool::trim() {
  // kept_ is in the order the blocks came back: the front was kept longest.
  std::size_t kept = kept_bytes();
  std::size_t dropped = 0;
  while (dropped < kept_.size() && kept > peak_out_bytes_) {
    kept -= kept_[dropped].size;
    free_block(kept_[dropped].block);
    ++dropped;
  }
  kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(dropped));
}

void BlockPool::free_kept() {
  for (const Kept& k : kept_) free_block(k.block);
  kept_.clear();
}

std::size_t BlockPool::kept_bytes() const {
  std::size_t bytes = 0;
  for (const Kept& k : kept_) bytes += k.size;
  return bytes;
}

DecoderMemory BlockPool::decoder_memory() {
  return {[](void* pool, std::size_t size) { return static_cast<BlockPool*>(pool)->allocate(size); },
          [](void* pool, void* block) { static_cast<BlockPool*>(pool)->give_back(block); }, this};
}

}  // namespace corvanta
