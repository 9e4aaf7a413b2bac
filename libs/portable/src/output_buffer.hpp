// A byte buffer for content whose length is known only at its end. It
// reserves address space and commits pages one step ahead of the content,
// so a file of n bytes holds about n bytes, not the 2n that doubling and
// copying would. When the content outgrows the reservation it moves to one
// four times larger, step by step, each step of the old pages given back as
// soon as it is copied: the move, too, holds the content plus one step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvanta {

class OutputBuffer {
 public:
  OutputBuffer() = default;
  OutputBuffer(OutputBuffer&& other) noexcept;
  OutputBuffer& operator=(OutputBuffer&& other) noexcept;
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  ~OutputBuffer();

  // Room for at least `min_bytes` more bytes after the content, on resident
  // pages. Out of memory or address space is fatal.
  std::span<std::uint8_t> free_space(std::size_t min_bytes);
  // Makes the first `count` bytes of the free space, which the caller has
  // written, part of the content.
  void commit(std::size_t count) { size_ += count; }

  // Empties the content and keeps the pages for the next content: under
  // Wine a page already written costs no fault when it is written again.
  void clear() { size_ = 0; }

  const std::uint8_t* data() const { return base_; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {base_, size_}; }

  // Bytes backed by committed pages now, and the most held at once so far
  // (during a move, the old reservation's pages and the new one's together).
  std::size_t backed_bytes() const { return backed_; }
  std::size_t peak_backed_bytes() const { return peak_backed_; }
  std::size_t reserved_bytes() const { return reserved_; }

 private:
  void move_to(std::size_t reservation);
  void back_up_to(std::size_t end);
  void note_backed(std::size_t bytes);
  // Gives the whole reservation back to the system.
  void unmap();

  std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t backed_ = 0;
  std::size_t resident_ = 0;  // made resident so far: the end of the room handed out
  std::size_t reserved_ = 0;
  std::size_t peak_backed_ = 0;
};

}  // namespace corvanta
