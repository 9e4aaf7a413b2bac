#include "bin_reader.hpp"

#include <cstdlib>

#include "archive_rules.hpp"
#include "escape.hpp"
#include "fatal.hpp"
#include "stream_decoder.hpp"
#include "text.hpp"

namespace corvanta {

void BinReader::require(std::uint64_t width) const {
  // 64-bit arithmetic: a 32-bit length added to the cursor cannot overflow.
  std::uint64_t end = cursor_ + width;
  if (end > bytes_.size()) fatal_out_of_range(end, bytes_.size());
}

bool BinReader::at_tag() const {
  require(ARCHIVE_TAG.size());
  // Decoded like any text, so ill-formed bytes never compare equal.
  return decode_utf8_lossy(bytes_.subspan(cursor_, ARCHIVE_TAG.size())) == ARCHIVE_TAG;
}

std::uint32_t BinReader::read_u32_be() {
  require(4);
  const std::uint8_t* p = bytes_.data() + cursor_;
  cursor_ += 4;
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
         std::uint32_t{p[3]};
}

std::string BinReader::read_string(std::uint64_t length) {
  return decode_utf8_lossy(read_bytes(length));
}

ByteView BinReader::read_bytes(std::uint64_t length) {
  require(length);
  ByteView view = bytes_.subspan(cursor_, length);
  cursor_ += length;
  return view;
}

ArchiveIndex BinReader::read_index() {
  ArchiveIndex index;
  cursor_ = 0;
  if (read_string(ARCHIVE_TAG.size()) != ARCHIVE_TAG) fatal_here("bin file is not valid!");
  while (!at_tag()) {
    std::uint32_t path_len = read_u32_be();
    std::string path = read_string(path_len);
    // A record cut inside its data_len field is reported at the archive's end.
    if (cursor_ + 4 > bytes_.size()) fatal_out_of_range(bytes_.size(), bytes_.size());
    std::uint32_t data_len = read_u32_be();
    ByteView data = read_bytes(data_len);
    ByteView md5 = read_bytes(MD5_TEXT_LENGTH);
    index.entries.push_back(FileEntry{md5, data, std::move(path)});
  }
  cursor_ += ARCHIVE_TAG.size();
  index.launch_path = read_string(bytes_.size() - cursor_);
  return index;
}

namespace {

// The report names the path escaped and quoted, then the rule it breaks:
//   archive path ".\\AUX" is refused: the name "AUX" is reserved for a device ...
// Its place is the caller's, in this unit.
[[noreturn]] void refuse_path(std::string_view what, const std::string& path, const PathProblem& problem,
                              std::source_location at = std::source_location::current()) {
  std::string message(what);
  message += ' ';
  message += escape_quoted(std::string_view(path));
  message += " is refused: ";
  message += describe(problem);
  fatal_here(message, nullptr, at);
}

}  // namespace

void validate_index(const ArchiveIndex& index) {
  for (const FileEntry& entry : index.entries)
    if (std::optional<PathProblem> problem = archive_path_problem(entry.path))
      refuse_path("archive path", entry.path, *problem);
  if (std::optional<PathProblem> problem = launch_path_problem(index.launch_path))
    refuse_path("launch path", index.launch_path, *problem);
}

namespace {

void* allocate_or_die(void*, std::size_t size) {
  void* p = std::malloc(size);
  if (!p) fatal_out_of_memory(size);
  return p;
}

void free_block(void*, void* p) { std::free(p); }

// The decoder writes straight into the content's free space.
class ContentSink final : public DecodeSink {
 public:
  explicit ContentSink(OutputBuffer& content) : content_(content) {}
  std::span<std::uint8_t> free_space(std::size_t min_bytes) override {
    return content_.free_space(min_bytes);
  }
  void commit(std::size_t count) override { content_.commit(count); }

 private:
  OutputBuffer& content_;
};

}  // namespace

std::optional<OutputBuffer> decompress_entry(const FileEntry& entry) {
  OutputBuffer content;
  ContentSink sink(content);
  DecoderMemory memory{allocate_or_die, free_block, nullptr};
  if (!decode_stream(entry.data, sink, memory).ok()) return std::nullopt;
  return content;
}

bool decompress_entry_into(const FileEntry& entry, EntryMemory& memory) {
  memory.content.clear();
  ContentSink sink(memory.content);
  bool ok = decode_stream(entry.data, sink, memory.decoder_blocks.decoder_memory()).ok();
  // The decoder is gone and its blocks are back: keep what it used.
  memory.decoder_blocks.trim();
  return ok;
}

}  // namespace corvanta
