#include "part_compressor.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace corvanta::pack {

// Size 10 with part size 4 gives offsets 0, 4 and 8 with lengths 4, 4 and 2, the third marked
// last. Size 8 gives two parts and no empty third, and size 0 gives one empty part, so there is
// always a stream to finish.
std::vector<Part> parts_of(std::uint64_t size, std::uint64_t part_size) {
  if (part_size == 0 || size <= part_size) return {Part{0, size, true}};
  std::vector<Part> parts;
  for (std::uint64_t offset = 0; offset < size; offset += part_size)
    parts.push_back({offset, std::min(part_size, size - offset), offset + part_size >= size});
  return parts;
}

namespace {

// The encoder's memory. Built with BROTLI_ENCODER_CLEANUP_ON_OOM (cmake/),
// the encoder gives up the call whose allocation failed instead of ending
// the process; the flag tells that failure from any other.
void* allocate(void* opaque, std::size_t size) {
  void* memory = std::malloc(size);
  if (!memory) static_cast<PartEncoder::Memory*>(opaque)->ran_out = true;
  return memory;
}

void release(void*, void* memory) { std::free(memory); }

}  // namespace

PartEncoder::PartEncoder(const Part& part, int quality, int window)
    : memory_(std::make_unique<Memory>()),
      state_(BrotliEncoderCreateInstance(allocate, release, memory_.get())),
      last_(part.last) {
  if (!state_) throw std::bad_alloc();
  BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(quality));
  BrotliEncoderSetParameter(state_, BROTLI_PARAM_LGWIN, static_cast<std::uint32_t>(window));
  BrotliEncoderSetParameter(state_, BROTLI_PARAM_MODE, BROTLI_MODE_GENERIC);
  BrotliEncoderSetParameter(state_, BROTLI_PARAM_SIZE_HINT,
                            static_cast<std::uint32_t>(std::min<std::uint64_t>(part.length, 1u << 30)));
  // Offsets past the window all read the same; the encoder takes up to 2^30.
  BrotliEncoderSetParameter(state_, BROTLI_PARAM_STREAM_OFFSET,
                            static_cast<std::uint32_t>(std::min<std::uint64_t>(part.offset, 1u << 30)));
}

PartEncoder::~PartEncoder() { BrotliEncoderDestroyInstance(state_); }

bool PartEncoder::add(std::span<const std::uint8_t> input, bool end, std::vector<std::uint8_t>& out) {
  const std::uint8_t* next_in = input.data();
  std::size_t available_in = input.size();
  const BrotliEncoderOperation operation =
      !end ? BROTLI_OPERATION_PROCESS : last_ ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_FLUSH;
  for (;;) {
    // No output buffer of our own: the encoder's is taken piece by piece.
    std::size_t available_out = 0;
    if (!BrotliEncoderCompressStream(state_, operation, &available_in, &next_in, &available_out, nullptr, nullptr)) {
      if (memory_->ran_out) throw std::bad_alloc();
      return false;
    }
    const bool gave_output = BrotliEncoderHasMoreOutput(state_);
    while (BrotliEncoderHasMoreOutput(state_)) {
      std::size_t size = 0;
      const std::uint8_t* piece = BrotliEncoderTakeOutput(state_, &size);
      out.insert(out.end(), piece, piece + size);
    }
    if (available_in != 0) continue;
    if (!end) break;
    // A flush ends with a call that gives nothing more: the bits that bring
    // the stream to a byte boundary come only once the output before them
    // is taken.
    if (last_ ? BrotliEncoderIsFinished(state_) : !gave_output) break;
  }
  return true;
}

std::vector<std::uint8_t> compress_part(std::span<const std::uint8_t> content, const Part& part, int quality,
                                        int window) {
  PartEncoder encoder(part, quality, window);
  std::vector<std::uint8_t> out;
  if (!encoder.add(content.subspan(part.offset, part.length), true, out)) throw std::bad_alloc();
  return out;
}

std::vector<std::uint8_t> join_parts(const std::vector<std::vector<std::uint8_t>>& parts) {
  std::size_t total = 0;
  for (const std::vector<std::uint8_t>& part : parts) total += part.size();
  std::vector<std::uint8_t> stream;
  stream.reserve(total);
  for (const std::vector<std::uint8_t>& part : parts) stream.insert(stream.end(), part.begin(), part.end());
  return stream;
}

}  // namespace corvanta::pack
