// One Brotli stream decoded from memory into a sink, piece by piece: the
// launcher decodes an entry into its OutputBuffer, the packer's checks into
// an MD5. Both hold a stream to the same rule, the one the archive gives it:
// a record holds exactly one stream, so bytes after its end make it as
// invalid as a damaged one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "md5.hpp"

namespace corvanta {

// Where decoded bytes go: room for more, then how much of it was written.
class DecodeSink {
 public:
  // At least `min_bytes` writable bytes, or fewer (never none) when the sink
  // takes no more than that: the decoder then hands over no more.
  virtual std::span<std::uint8_t> free_space(std::size_t min_bytes) = 0;
  // The first `count` bytes of the last free space now hold output.
  virtual void commit(std::size_t count) = 0;
  // False once the sink has seen enough (a comparison that failed): the
  // decode stops there, `stopped`, without decoding the rest.
  virtual bool wants_more() const { return true; }

 protected:
  ~DecodeSink() = default;
};

// `no_memory`: the decoder could not be created, so nothing of the stream
// was looked at. `stopped`: the sink wanted no more.
enum class StreamStatus { complete, invalid, truncated, trailing_bytes, no_memory, stopped };

// The outcome of one decode, failures included, as a value.
struct StreamDecode {
  StreamStatus status = StreamStatus::complete;
  const char* decoder_error = nullptr;  // the decoder's error name when invalid
  std::uint64_t decoded = 0;            // bytes handed to the sink
  // Complete, and nothing after its end: the only outcome an archive accepts.
  bool ok() const { return status == StreamStatus::complete; }
  // The decoder could not be created, or could not grow its buffers
  // part-way: a fault of the machine, not of the stream.
  bool out_of_memory() const;
};

// The decoder's own allocations (brotli's alloc_func and free_func, with
// their opaque pointer). Null hooks are malloc and free.
struct DecoderMemory {
  void* (*allocate)(void* opaque, std::size_t size) = nullptr;
  void (*free)(void* opaque, void* block) = nullptr;
  void* opaque = nullptr;
};

// Decodes all of `stream` into `sink`. Nothing here is fatal: the caller
// decides what a failure means (the launcher ends the run, the packer
// reports the record). On the host a sink may throw to stop a decode; the
// decoder is freed on the way out.
StreamDecode decode_stream(std::span<const std::uint8_t> stream, DecodeSink& sink,
                           const DecoderMemory& memory = {});

// A sink that keeps only the MD5 of what it is given.
class Md5Sink final : public DecodeSink {
 public:
  Md5Sink();
  std::span<std::uint8_t> free_space(std::size_t min_bytes) override;
  void commit(std::size_t count) override;
  Md5Text digest() { return to_hex(md5_.finish()); }

 private:
  std::unique_ptr<std::uint8_t[]> piece_;
  std::size_t piece_size_ = 0;
  Md5 md5_;
};

}  // namespace corvanta
