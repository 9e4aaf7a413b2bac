#include "block_pool.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include "fatal.hpp"
#include "virtual_memory.hpp"

namespace corvanta {
namespace {

// A decoder holds at most its ring buffer (16 MiB at the largest window the
// launcher decodes) and its tables (a few MiB at most); what does not fit
// comes from the heap. Under Wine a reservation costs a protection byte per
// page: 16 KiB for this one.
constexpr std::size_t REGION = std::size_t{64} << 20;
constexpr std::size_t COMMIT_STEP = std::size_t{64} << 10;
// Each block starts with its size, so a block given back needs no lookup.
// The header keeps the caller's part aligned as malloc aligns; sizes are
// multiples of it, so the low bit is free to mark a block of the heap.
constexpr std::size_t HEADER = alignof(std::max_align_t);
constexpr std::size_t FROM_HEAP = 1;

std::size_t& header_of(void* block) {
  return *reinterpret_cast<std::size_t*>(static_cast<std::uint8_t*>(block) - HEADER);
}

void* from_heap(std::size_t size) {
  if (size > SIZE_MAX - HEADER) fatal_out_of_memory(size);
  auto* raw = static_cast<std::uint8_t*>(std::malloc(HEADER + size));
  if (!raw) fatal_out_of_memory(size);
  void* block = raw + HEADER;
  header_of(block) = FROM_HEAP;
  return block;
}

}  // namespace

BlockPool::~BlockPool() { give_back_to_system(); }

void* BlockPool::allocate(std::size_t size) {
  if (size > REGION - HEADER) return from_heap(size);
  std::size_t bytes = round_up(size + HEADER, HEADER);
  std::size_t best = free_.size();
  for (std::size_t i = 0; i < free_.size(); ++i)
    if (free_[i].size >= bytes && (best == free_.size() || free_[i].size < free_[best].size)) best = i;
  std::size_t offset;
  if (best != free_.size()) {
    Range& range = free_[best];
    offset = range.offset;
    range.offset += bytes;
    range.size -= bytes;
    if (range.size == 0) free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best));
  } else {
    if (bytes > REGION - end_) return from_heap(size);
    if (!region_) region_ = reserve_address_space(REGION);
    offset = end_;
    take_end(bytes);
  }
  void* block = region_ + offset + HEADER;
  header_of(block) = bytes;
  return block;
}

void BlockPool::take_end(std::size_t bytes) {
  end_ += bytes;
  if (end_ <= committed_) return;
  std::size_t to = std::min(round_up(end_, COMMIT_STEP), REGION);
  commit_pages(region_ + committed_, to - committed_);
  committed_ = to;
}

void BlockPool::give_back(void* block) {
  if (!block) return;  // brotli may free null
  std::size_t bytes = header_of(block);
  auto* start = static_cast<std::uint8_t*>(block) - HEADER;
  if (bytes == FROM_HEAP) {
    std::free(start);
    return;
  }
  free_range({static_cast<std::size_t>(start - region_), bytes});
}

void BlockPool::free_range(Range range) {
  auto next = std::upper_bound(free_.begin(), free_.end(), range.offset,
                               [](std::size_t offset, const Range& r) { return offset < r.offset; });
  if (next != free_.begin()) {
    auto before = std::prev(next);
    if (before->offset + before->size == range.offset) {
      range = {before->offset, before->size + range.size};
      next = free_.erase(before);
    }
  }
  if (next != free_.end() && range.offset + range.size == next->offset) {
    range.size += next->size;
    next = free_.erase(next);
  }
  // Free up to the end: the end moves down instead. Once every block is
  // back, the region is empty and the next user starts at its first page.
  if (range.offset + range.size == end_) {
    end_ = range.offset;
    return;
  }
  free_.insert(next, range);
}

void BlockPool::give_back_to_system() {
  if (region_) release_address_space(region_, REGION);
  region_ = nullptr;
  committed_ = end_ = 0;
  free_.clear();
}

DecoderMemory BlockPool::decoder_memory() {
  return {[](void* pool, std::size_t size) { return static_cast<BlockPool*>(pool)->allocate(size); },
          [](void* pool, void* block) { static_cast<BlockPool*>(pool)->give_back(block); }, this};
}

}  // namespace corvanta
