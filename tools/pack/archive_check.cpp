/*
 * Verifies an archive in memory by decompressing each record's Brotli stream and comparing the MD5
 * of the output with the stored digest. check_archive reads the index and fills one StreamCheck
 * per entry in parallel. first_fault then walks those results in record order and words the first
 * problem, so the report does not depend on which thread finished first. A bad stream is recorded
 * as a status, not thrown.
 */
#include "archive_check.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "fatal.hpp"
#include "parallel.hpp"
#include "text.hpp"

namespace corvanta::pack {

// The digest is filled only when the status is ok, so callers must look at the status first.
StreamCheck check_stream(ByteView data) {
  StreamCheck check;
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!decoder) throw std::bad_alloc();
  Md5 md5;
  const std::uint8_t* next_in = data.data();
  std::size_t available_in = data.size();
  while (true) {
    // No output buffer of our own: the decoder's is taken piece by piece.
    std::size_t available_out = 0;
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, nullptr, nullptr);
    // Drained before the result is examined, so the last piece is hashed even when the same call
    // ends the stream. The decoder owns the bytes and may reuse them at its next call, so they are
    // hashed at once.
    while (BrotliDecoderHasMoreOutput(decoder)) {
      std::size_t size = 0;
      const std::uint8_t* out = BrotliDecoderTakeOutput(decoder, &size);
      md5.update({out, size});
      check.size += size;
    }
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) check.status = StreamCheck::Status::trailing_bytes;
      break;
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) {
      check.status = StreamCheck::Status::invalid;
      check.decoder_error = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder));
      break;
    }
    // The whole stream was offered on the first call, so a wish for more input means it ended
    // early. The one result not handled here, a need for more output room, goes round the loop
    // again.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      check.status = StreamCheck::Status::truncated;
      break;
    }
  }
  BrotliDecoderDestroyInstance(decoder);
  if (check.status == StreamCheck::Status::ok) check.digest = to_hex(md5.finish());
  return check;
}


ArchiveCheck check_archive(ByteView archive, unsigned jobs) {
  ArchiveCheck check{BinReader(archive).read_index(), {}};
  const std::vector<FileEntry>& entries = check.index.entries;
  // Sized before the threads start: streams[i] belongs to entries[i], each task writes only its
  // own slot, and the vector never reallocates under them.
  check.streams.resize(entries.size());
  // Largest streams first, so the last thread to finish is not the one that
  // drew the biggest file at the end.
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts positions, not entries, so record numbers stay true: compressed sizes 10, 500, 40 give
  // the order 1, 2, 0.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].data.size() > entries[b].data.size();
  });
  run_parallel(order, jobs, [&](std::size_t i, const std::atomic<bool>&) {
    check.streams[i] = check_stream(entries[i].data);
  });
  return check;
}

namespace {

// Checks the length as well as the characters; first_fault relies on that when it compares
// digests.
bool is_lower_hex(ByteView text) {
  return text.size() == MD5_TEXT_LENGTH && std::all_of(text.begin(), text.end(), [](std::uint8_t c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string shown(ByteView text) { return decode_utf8_lossy(text); }

std::string stream_fault(const StreamCheck& stream) {
  switch (stream.status) {
    case StreamCheck::Status::invalid:
      return "compressed stream is not valid Brotli (" + stream.decoder_error + ")";
    case StreamCheck::Status::truncated:
      return "compressed stream is cut short";
    case StreamCheck::Status::trailing_bytes:
      return "bytes follow the end of the compressed stream";
    case StreamCheck::Status::ok:
      break;
  }
  return {};
}

}  // namespace

std::optional<std::string> first_fault(const ArchiveCheck& check) {
  std::unordered_set<std::string_view> paths;
  for (std::size_t i = 0; i < check.index.entries.size(); ++i) {
    const FileEntry& entry = check.index.entries[i];
    const StreamCheck& stream = check.streams[i];
    std::string where = "record " + std::to_string(i + 1) + " (" + entry.path + ")";
    // The shortest path accepted has three characters, such as .\a.
    if (!entry.path.starts_with(".\\") || entry.path.size() < 3)
      return where + ": path does not have the form .\\name";
    if (!paths.insert(entry.path).second) return where + ": path occurs twice";
    if (stream.status != StreamCheck::Status::ok) return where + ": " + stream_fault(stream);
    if (!is_lower_hex(entry.md5))
      return where + ": digest \"" + shown(entry.md5) + "\" is not 32 lower-case hexadecimal digits";
    // This form of std::equal takes its length from entry.md5 alone. The status and is_lower_hex
    // checks above must stay ahead of it, since the computed digest is empty for a failed stream.
    if (!std::equal(entry.md5.begin(), entry.md5.end(), stream.digest.begin()))
      return where + ": content does not match its digest (stored " + shown(entry.md5) + ", content " +
             std::string(as_string_view(stream.digest)) + ")";
  }
  // Runs after the loop, when paths holds every record's path. The match is exact, letter case
  // included, and an archive without records ends up here too.
  if (!paths.contains(check.index.launch_path))
    return "launch path \"" + check.index.launch_path + "\" names no record";
  return std::nullopt;
}

}  // namespace corvanta::pack
