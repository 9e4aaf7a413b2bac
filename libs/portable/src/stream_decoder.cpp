#include "stream_decoder.hpp"

#include <brotli/decode.h>

#include <string_view>

namespace corvanta {
namespace {

// The decoder's input, given as views of the stream in memory.
constexpr std::size_t INPUT_PIECE = 4096;
// The least room asked of a sink per call: the decoder then copies out of its
// ring buffer in large pieces.
constexpr std::size_t MIN_OUTPUT_PIECE = 64 * 1024;

// The decoder's state, destroyed on every way out of a decode: a host
// sink may throw to stop one part-way.
class DecoderInstance {
 public:
  explicit DecoderInstance(const DecoderMemory& memory)
      : state_(BrotliDecoderCreateInstance(memory.allocate, memory.free, memory.opaque)) {}
  ~DecoderInstance() {
    if (state_) BrotliDecoderDestroyInstance(state_);
  }
  DecoderInstance(const DecoderInstance&) = delete;
  DecoderInstance& operator=(const DecoderInstance&) = delete;
  BrotliDecoderState* get() const { return state_; }

 private:
  BrotliDecoderState* state_;
};

}  // namespace

// The decoder's name for `code` as brotli 1.0.9 gives it ("TRANSFORM"):
// 1.1.0 prefixes it with "_ERROR_FORMAT_" or "_ERROR_", and the Linux and
// Windows builds of the packer link different versions.
// The name is a literal of the library's, so a pointer into it lives on.
const char* error_name(BrotliDecoderErrorCode code) {
  const char* name = BrotliDecoderErrorString(code);
  for (std::string_view prefix : {"_ERROR_FORMAT_", "_ERROR_"})
    if (std::string_view(name).starts_with(prefix)) return name + prefix.size();
  return name;
}

StreamDecode decode_stream(std::span<const std::uint8_t> stream, DecodeSink& sink,
                           const DecoderMemory& memory) {
  DecoderInstance instance(memory);
  BrotliDecoderState* decoder = instance.get();
  StreamDecode outcome;
  if (!decoder) {
    outcome.status = StreamStatus::no_memory;
    return outcome;
  }

  // The stream is read in place, in pieces of INPUT_PIECE bytes.
  const std::uint8_t* next_in = stream.data();
  std::size_t remaining = stream.size();
  BrotliDecoderResult result;
  do {
    std::size_t piece = remaining < INPUT_PIECE ? remaining : INPUT_PIECE;
    std::size_t available_in = piece;
    std::span<std::uint8_t> room = sink.free_space(MIN_OUTPUT_PIECE);
    std::uint8_t* next_out = room.data();
    std::size_t available_out = room.size();
    result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    remaining -= piece - available_in;
    std::size_t written = room.size() - available_out;
    sink.commit(written);
    outcome.decoded += written;
    if (!sink.wants_more()) {
      outcome.status = StreamStatus::stopped;
      return outcome;
    }
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT ||
           (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && remaining != 0));

  if (result == BROTLI_DECODER_RESULT_SUCCESS) {
    if (remaining != 0) outcome.status = StreamStatus::trailing_bytes;
  } else if (result == BROTLI_DECODER_RESULT_ERROR) {
    outcome.status = StreamStatus::invalid;
    outcome.decoder_error = error_name(BrotliDecoderGetErrorCode(decoder));
  } else {
    // Every byte was given: a decoder that wants more has a stream that was
    // cut short.
    outcome.status = StreamStatus::truncated;
  }
  return outcome;
}

bool StreamDecode::out_of_memory() const {
  // Brotli names each of its allocation failures _ERROR_ALLOC_<what>.
  if (status == StreamStatus::no_memory) return true;
  if (status != StreamStatus::invalid || !decoder_error) return false;
  const char* name = decoder_error;
  for (const char* prefix = "_ERROR_ALLOC_"; *prefix; ++prefix, ++name)
    if (*name != *prefix) return false;
  return true;
}

Md5Sink::Md5Sink() : piece_(new std::uint8_t[MIN_OUTPUT_PIECE]), piece_size_(MIN_OUTPUT_PIECE) {}

std::span<std::uint8_t> Md5Sink::free_space(std::size_t min_bytes) {
  if (min_bytes > piece_size_) {
    piece_.reset(new std::uint8_t[min_bytes]);
    piece_size_ = min_bytes;
  }
  return {piece_.get(), piece_size_};
}

void Md5Sink::commit(std::size_t count) { md5_.update({piece_.get(), count}); }

}  // namespace corvanta
