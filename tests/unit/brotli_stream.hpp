// Brotli streams made by the library's own one-shot encoder, and content no
// encoder can shrink: what the tests feed the readers.
#pragma once

#include <brotli/encode.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace corvanta::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes brotli_stream(const Bytes& content, int quality = 5, int window = 22) {
  std::size_t size = BrotliEncoderMaxCompressedSize(content.size()) + 16;
  Bytes stream(size);
  if (!BrotliEncoderCompress(quality, window, BROTLI_MODE_GENERIC, content.size(), content.data(), &size,
                             stream.data()))
    throw std::runtime_error("BrotliEncoderCompress failed");
  stream.resize(size);
  return stream;
}

inline Bytes random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  Bytes bytes(size);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

}  // namespace corvanta::test
