#include "output_buffer.hpp"

#include <cstring>
#include <utility>

#include "virtual_memory.hpp"

namespace corvanta {
namespace {
// Wine keeps a protection byte per reserved page, so the first reservation
// stays moderate; a larger file moves once to a reservation four times larger.
constexpr std::size_t FIRST_RESERVATION = std::size_t{256} << 20;
constexpr std::size_t COMMIT_STEP = std::size_t{1} << 20;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }
}  // namespace

OutputBuffer::OutputBuffer(OutputBuffer&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)),
      committed_(std::exchange(other.committed_, 0)),
      reserved_(std::exchange(other.reserved_, 0)) {}

OutputBuffer& OutputBuffer::operator=(OutputBuffer&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
    committed_ = std::exchange(other.committed_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
  }
  return *this;
}

OutputBuffer::~OutputBuffer() { release(); }

void OutputBuffer::release() {
  if (base_) release_address_space(base_, reserved_);
  base_ = nullptr;
  size_ = committed_ = reserved_ = 0;
}

std::span<std::uint8_t> OutputBuffer::free_space(std::size_t min_bytes) {
  std::size_t needed = size_ + min_bytes;
  if (needed > reserved_) {
    std::size_t bigger = round_up(needed > reserved_ * 4 ? needed : reserved_ * 4, PAGE_SIZE);
    if (bigger < FIRST_RESERVATION) bigger = FIRST_RESERVATION;
    std::uint8_t* moved = reserve_address_space(bigger);
    std::size_t kept = size_;
    if (kept) {
      commit_pages(moved, round_up(kept, PAGE_SIZE));
      std::memcpy(moved, base_, kept);
    }
    release();
    base_ = moved;
    size_ = kept;
    reserved_ = bigger;
    committed_ = round_up(kept, PAGE_SIZE);
  }
  if (needed > committed_) {
    std::size_t target = round_up(needed, COMMIT_STEP);
    if (target > reserved_) target = reserved_;
    commit_pages(base_ + committed_, target - committed_);
    committed_ = target;
  }
  return {base_ + size_, committed_ - size_};
}

}  // namespace corvanta
