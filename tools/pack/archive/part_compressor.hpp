// One file's Brotli stream written by several encoders at once. The content
// is cut into parts of a fixed size; each part is compressed by an encoder
// of its own that is told how many bytes come before it
// (BROTLI_PARAM_STREAM_OFFSET: no stream header, distances and dictionary
// references as at that position), and every part but the last is flushed,
// so the next one starts on a byte. The parts joined in order are one
// standard stream that any decoder reads; a part only loses the matches it
// could have made into the parts before it.
//
// The cut depends on the part size alone, never on how many threads run, so
// the stream is the same for every number of jobs. A file no longer than
// one part is compressed as one whole stream, as by a single encoder.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct BrotliEncoderStateStruct;

namespace corvanta::pack {

struct Part {
  std::uint64_t offset = 0;  // where the part starts in the file
  std::uint64_t length = 0;
  bool last = true;  // ends the stream; the others end flushed
  bool operator==(const Part&) const = default;
};

// The parts a file of `size` bytes is cut into: one when `part_size` is 0 or
// the file no longer than it, else parts of `part_size` and a shorter last.
std::vector<Part> parts_of(std::uint64_t size, std::uint64_t part_size);

// Compresses one part, fed in pieces. Every part of a stream must be given
// the same quality and window.
class PartEncoder {
 public:
  PartEncoder(const Part& part, int quality, int window);
  ~PartEncoder();
  PartEncoder(const PartEncoder&) = delete;
  PartEncoder& operator=(const PartEncoder&) = delete;

  // Compresses the next `input` of the part, `end` with its last piece, and
  // appends what the encoder gives to `out`. False when the encoder fails;
  // std::bad_alloc when it ran out of memory (as does the constructor).
  bool add(std::span<const std::uint8_t> input, bool end, std::vector<std::uint8_t>& out);

  // What the encoder's allocator saw.
  struct Memory {
    bool ran_out = false;
  };

 private:
  std::unique_ptr<Memory> memory_;
  BrotliEncoderStateStruct* state_;
  bool last_;
};

// The stream of `part` of `content` (the whole file's bytes): for tests and
// benchmarks that hold the content in memory.
std::vector<std::uint8_t> compress_part(std::span<const std::uint8_t> content, const Part& part, int quality,
                                        int window);

// The parts' streams end to end, in order: the file's one stream.
std::vector<std::uint8_t> join_parts(const std::vector<std::vector<std::uint8_t>>& parts);

}  // namespace corvanta::pack
