// BinReader::read_index on any bytes, against a plain reference parser: the
// same entries (views at the same places, the same decoded paths) and launch
// path, or the same report. In this build the fatal path throws FatalReport
// instead of ending the process, so a malformed archive is an outcome to
// compare. The first few entries' streams are then decoded by
// decompress_entry and compared with the Brotli library driven directly,
// within a size cap so that a tiny stream that expands hugely cannot stall
// the run. validate_index must take any index the reader gives.
#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bin_reader.hpp"
#include "fatal.hpp"
#include "reference.hpp"

namespace {

using corvanta::ByteView;

struct Record {
  ByteView path, data, md5;
};

// What read_index must give: the records and launch path, or the message of
// its report.
struct Outcome {
  std::vector<Record> records;
  ByteView launch_path;
  std::optional<std::string> message;
};

std::string out_of_range(std::uint64_t offset, std::uint64_t length) {
  return "out of range: offset " + std::to_string(offset) + " is past the end of data of length " +
         std::to_string(length);
}

std::uint32_t big_endian(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The layout read by the book: offsets and the end each read needs.
Outcome reference_parse(ByteView bytes) {
  const std::uint64_t size = bytes.size();
  const std::uint8_t* p = bytes.data();
  Outcome outcome;
  auto fail = [&](std::string message) {
    outcome.message = std::move(message);
    return outcome;
  };
  auto is_tag = [&](std::uint64_t at) { return std::memcmp(p + at, "corvanta", 8) == 0; };
  if (size < 8) return fail(out_of_range(8, size));
  if (!is_tag(0)) return fail("bin file is not valid!");
  std::uint64_t at = 8;
  while (true) {
    if (at + 8 > size) return fail(out_of_range(at + 8, size));
    if (is_tag(at)) break;
    Record record;
    std::uint64_t path_length = big_endian(p + at);
    at += 4;
    if (at + path_length > size) return fail(out_of_range(at + path_length, size));
    record.path = bytes.subspan(at, path_length);
    at += path_length;
    // A record cut inside its data_len field is reported at the archive's end.
    if (at + 4 > size) return fail(out_of_range(size, size));
    std::uint64_t data_length = big_endian(p + at);
    at += 4;
    if (at + data_length > size) return fail(out_of_range(at + data_length, size));
    record.data = bytes.subspan(at, data_length);
    at += data_length;
    if (at + 32 > size) return fail(out_of_range(at + 32, size));
    record.md5 = bytes.subspan(at, 32);
    at += 32;
    outcome.records.push_back(record);
  }
  outcome.launch_path = bytes.subspan(at + 8);
  return outcome;
}

std::string reference_text(ByteView bytes) {
  return fuzz::reference_utf8(fuzz::reference_decode(bytes.data(), bytes.size()));
}

bool same_view(ByteView a, ByteView b) { return a.data() == b.data() && a.size() == b.size(); }

// The Brotli library on the whole stream at once: the content, an empty
// optional for a corrupt or truncated stream or one with bytes after its
// end, or `too_big` past the cap.
constexpr std::size_t OUTPUT_CAP = 1 << 20;
struct Decoded {
  bool too_big = false;
  std::optional<std::vector<std::uint8_t>> content;
};

Decoded reference_decompress(ByteView stream) {
  Decoded decoded;
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  // One byte past the cap tells "exactly the cap" from "more".
  static std::vector<std::uint8_t> out(OUTPUT_CAP + 1);
  const std::uint8_t* next_in = stream.data();
  std::size_t available_in = stream.size();
  std::uint8_t* next_out = out.data();
  std::size_t available_out = out.size();
  BrotliDecoderResult result =
      BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
  BrotliDecoderDestroyInstance(decoder);
  std::size_t produced = out.size() - available_out;
  if (produced > OUTPUT_CAP || result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    decoded.too_big = true;
  } else if (result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0) {
    // A valid record holds one stream and nothing after it.
    decoded.content.emplace(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced));
  }
  return decoded;
}

constexpr std::size_t ENTRIES_DECODED = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  const Outcome expected = reference_parse(bytes);

  corvanta::ArchiveIndex index;
  try {
    index = corvanta::BinReader(bytes).read_index();
  } catch (const corvanta::FatalReport& report) {
    fuzz::check(expected.message.has_value(), "a well-formed archive was refused");
    // The message, then the place: every reader failure is in bin_reader.
    fuzz::check(report.text.starts_with(*expected.message + " at bin_reader ("),
                "the report differs from the reference");
    return 0;
  }
  fuzz::check(!expected.message.has_value(), "a malformed archive was accepted");
  fuzz::check(index.entries.size() == expected.records.size(), "a different number of entries");
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const corvanta::FileEntry& entry = index.entries[i];
    const Record& record = expected.records[i];
    fuzz::check(same_view(entry.data, record.data), "a data view elsewhere than the reference's");
    fuzz::check(same_view(entry.md5, record.md5), "an md5 view elsewhere than the reference's");
    fuzz::check(entry.path == reference_text(record.path), "a path decoded differently");
    fuzz::check(same_view(entry.path_bytes, record.path), "a path view elsewhere than the reference's");
  }
  fuzz::check(index.launch_path == reference_text(expected.launch_path), "the launch path decoded differently");
  fuzz::check(same_view(index.launch_path_bytes, expected.launch_path), "a launch path view elsewhere");

  // The rules take any index: it passes, or the one report names a path.
  try {
    corvanta::validate_index(index);
  } catch (const corvanta::FatalReport& report) {
    fuzz::check((report.text.starts_with("archive path \"") || report.text.starts_with("launch path \"")) &&
                    report.text.find("\" is refused: ") != std::string::npos &&
                    report.text.find(" at bin_reader (") != std::string::npos,
                "validate_index gave a report of another form");
  }

  for (std::size_t i = 0; i < index.entries.size() && i < ENTRIES_DECODED; ++i) {
    const Decoded reference = reference_decompress(index.entries[i].data);
    if (reference.too_big) continue;
    std::optional<corvanta::OutputBuffer> content = corvanta::decompress_entry(index.entries[i]);
    fuzz::check(content.has_value() == reference.content.has_value(),
                "decompress_entry and the library disagree on whether the stream is valid");
    if (content) {
      fuzz::check(std::ranges::equal(content->bytes(), *reference.content),
                  "decompress_entry gave other content than the library");
    }
  }
  return 0;
}
