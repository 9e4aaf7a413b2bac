// What the native benchmark programs share: failing with the errno text, a
// monotonic clock, reading a whole file, and a digest as hex text.
#pragma once

#include <brotli/decode.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace bench {

// Set by each program to its own name, for the messages.
extern const char* const PROGRAM;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, what.c_str(), std::strerror(errno));
  std::exit(1);
}

inline double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

inline std::vector<std::uint8_t> read_whole(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die(path);
  struct stat st;
  if (fstat(fd, &st) != 0) die(path);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t got = read(fd, bytes.data() + done, bytes.size() - done);
    if (got <= 0) die(path);
    done += static_cast<std::size_t>(got);
  }
  close(fd);
  return bytes;
}

// Lower-case hexadecimal, high nibble first, as the archive stores digests.
inline std::string hex_digest(const unsigned char* digest, unsigned length) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text += HEX[digest[i] >> 4];
    text += HEX[digest[i] & 15];
  }
  return text;
}

// Decodes a Brotli stream straight out of the decoder's own window (no
// buffer of ours, no copy), handing each piece to `take(piece, size)`.
// Returns the decoder's last result.
template <typename Take>
BrotliDecoderResult decode_from_window(const std::uint8_t* data, std::size_t size, Take take) {
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  const std::uint8_t* next_in = data;
  std::size_t available_in = size;
  BrotliDecoderResult result;
  do {
    std::size_t available_out = 0;
    result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, nullptr, nullptr);
    while (BrotliDecoderHasMoreOutput(decoder)) {
      std::size_t piece_size = 0;
      const std::uint8_t* piece = BrotliDecoderTakeOutput(decoder, &piece_size);
      take(piece, piece_size);
    }
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(decoder);
  return result;
}

}  // namespace bench
