// A byte buffer that grows without copying: it reserves address space up
// front and commits pages as the content arrives, so decoding a file of n
// bytes holds about n bytes, not the 2n that doubling and copying would.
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

  // Room for at least `min_bytes` more bytes after the content. Out of
  // memory or address space is fatal.
  std::span<std::uint8_t> free_space(std::size_t min_bytes);
  // Marks `count` bytes of the free space as content.
  void append(std::size_t count) { size_ += count; }

  const std::uint8_t* data() const { return base_; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {base_, size_}; }

 private:
  void release();

  std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t committed_ = 0;
  std::size_t reserved_ = 0;
};

}  // namespace corvanta
