#include "output_buffer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "fatal.hpp"
#include "virtual_memory.hpp"

namespace corvanta {
namespace {
// Wine keeps a protection byte per reserved page (256 KiB per GiB reserved),
// so the first reservation stays moderate and each move makes it four times
// larger: a few moves reach any size.
constexpr std::size_t FIRST_RESERVATION = std::size_t{256} << 20;
constexpr std::size_t GROWTH = 4;
// Pages are committed, and a move copies and gives back, one step at a time:
// the buffer holds at most one step beyond what it is asked for. A page commit
// costs about 3 µs under Wine, under 1 ms per 256 MiB at this step.
constexpr std::size_t STEP = std::size_t{1} << 20;
// Committed pages are made resident as the content reaches them, this much
// at a time, and the room handed out ends there: every byte written lands on
// a resident page, and a growing content has at most this much resident
// beyond it (a cleared buffer keeps its pages for the next content).
constexpr std::size_t RESIDENT_STEP = std::size_t{256} << 10;

// make_resident over a range of any length, piece by piece; once a piece is
// refused the rest is left to fault in.
void make_resident_in_pieces(std::uint8_t* at, std::size_t bytes) {
  for (std::size_t offset = 0; offset < bytes; offset += RESIDENT_PIECE)
    if (!make_resident(at + offset, std::min(RESIDENT_PIECE, bytes - offset))) return;
}
}  // namespace

OutputBuffer::OutputBuffer(OutputBuffer&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)),
      backed_(std::exchange(other.backed_, 0)),
      resident_(std::exchange(other.resident_, 0)),
      reserved_(std::exchange(other.reserved_, 0)),
      peak_backed_(std::exchange(other.peak_backed_, 0)) {}

OutputBuffer& OutputBuffer::operator=(OutputBuffer&& other) noexcept {
  if (this != &other) {
    unmap();
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
    backed_ = std::exchange(other.backed_, 0);
    resident_ = std::exchange(other.resident_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
    peak_backed_ = std::exchange(other.peak_backed_, 0);
  }
  return *this;
}

OutputBuffer::~OutputBuffer() { unmap(); }

void OutputBuffer::unmap() {
  if (base_) release_address_space(base_, reserved_);
  base_ = nullptr;
  size_ = backed_ = resident_ = reserved_ = peak_backed_ = 0;
}

void OutputBuffer::note_backed(std::size_t bytes) {
  peak_backed_ = std::max(peak_backed_, bytes);
}

std::span<std::uint8_t> OutputBuffer::free_space(std::size_t min_bytes) {
  if (min_bytes > SIZE_MAX - STEP - size_) fatal_out_of_memory(min_bytes);
  std::size_t needed = size_ + min_bytes;
  if (needed > reserved_) {
    std::size_t bigger = reserved_ ? reserved_ * GROWTH : FIRST_RESERVATION;
    while (bigger < needed) {
      if (bigger > SIZE_MAX / GROWTH) fatal_out_of_memory(needed);
      bigger *= GROWTH;
    }
    move_to(bigger);
  }
  if (needed > backed_) back_up_to(std::min(round_up(needed, STEP), reserved_));
  std::size_t room_end = std::min(round_up(needed, RESIDENT_STEP), backed_);
  if (room_end > resident_) {
    make_resident_in_pieces(base_ + resident_, room_end - resident_);
    resident_ = room_end;
  }
  return {base_ + size_, resident_ - size_};
}

void OutputBuffer::back_up_to(std::size_t end) {
  commit_pages(base_ + backed_, end - backed_);
  backed_ = end;
  note_backed(backed_);
}

// Reservations are multiples of STEP, so every piece below lies whole inside
// both the old reservation's backed pages and the new reservation.
void OutputBuffer::move_to(std::size_t reservation) {
  std::uint8_t* moved = reserve_address_space(reservation);
  std::size_t old_end = backed_;
  std::size_t new_backed = 0;
  for (std::size_t offset = 0; offset < size_; offset += STEP) {
    commit_pages(moved + offset, STEP);
    new_backed += STEP;
    note_backed(old_end - offset + new_backed);
    std::size_t piece = std::min(STEP, size_ - offset);
    make_resident_in_pieces(moved + offset, round_up(piece, RESIDENT_STEP));
    std::memcpy(moved + offset, base_ + offset, piece);
    decommit_pages(base_ + offset, std::min(STEP, old_end - offset));
  }
  if (base_) release_address_space(base_, reserved_);
  base_ = moved;
  reserved_ = reservation;
  backed_ = new_backed;
  resident_ = std::min(round_up(size_, RESIDENT_STEP), new_backed);
}

}  // namespace corvanta
