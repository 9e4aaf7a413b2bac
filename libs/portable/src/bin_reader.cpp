#include "bin_reader.hpp"

#include <cstdlib>

#include "archive_rules.hpp"
#include "byte_order.hpp"
#include "escape.hpp"
#include "fatal.hpp"
#include "launcher_format.hpp"
#include "stream_decoder.hpp"
#include "text.hpp"

namespace corvanta {

std::string ReadFailure::message() const {
  if (kind == Kind::wrong_tag) return std::string(INVALID_ARCHIVE_TEXT);
  return out_of_range_message(offset, length);
}

ReadFailure BinReader::out_of_range(std::uint64_t end, Place place) const {
  return {ReadFailure::Kind::out_of_range, end, bytes_.size(), place};
}

// Leaves the cursor where it is. A read that ends exactly at the archive's end passes; with 100
// bytes and the cursor at 98, a width of 4 gives end 102 and fails with that offset.
std::optional<ReadFailure> BinReader::require(std::uint64_t width) const {
  // 64-bit arithmetic: a 32-bit length added to the cursor cannot overflow.
  std::uint64_t end = cursor_ + width;
  if (end > bytes_.size()) return out_of_range(end, Place::here());
  return std::nullopt;
}

// Peeks without moving the cursor. Fewer than 8 bytes left is a failure, not false, so an archive
// without its closing tag cannot loop on. A record starts with its path length, so it could pass
// for the tag only with a length of 0x636F7276 ("corv"), 1,668,248,182 bytes.
ReadResult<bool> BinReader::at_tag() const {
  if (std::optional<ReadFailure> failure = require(ARCHIVE_TAG.size())) return *failure;
  // Decoded like any text, so ill-formed bytes never compare equal.
  return decode_utf8_lossy(bytes_.subspan(cursor_, ARCHIVE_TAG.size())) == ARCHIVE_TAG;
}

ReadResult<std::uint32_t> BinReader::read_u32_be() {
  if (std::optional<ReadFailure> failure = require(4)) return *failure;
  const std::size_t at = cursor_;
  cursor_ += 4;
  return static_cast<std::uint32_t>(load_be(bytes_, at, 4));
}

// `length` counts bytes in the archive; the decoded text can differ in size where ill-formed bytes
// were replaced.
ReadResult<std::string> BinReader::read_string(std::uint64_t length) {
  ReadResult<ByteView> bytes = read_bytes(length);
  if (!bytes) return bytes.failure();
  return decode_utf8_lossy(*bytes);
}

ReadResult<ByteView> BinReader::read_bytes(std::uint64_t length) {
  if (std::optional<ReadFailure> failure = require(length)) return *failure;
  ByteView view = bytes_.subspan(cursor_, length);
  cursor_ += length;
  return view;
}

ReadResult<ArchiveIndex> BinReader::try_read_index() {
  ArchiveIndex index;
  cursor_ = 0;
  ReadResult<std::string> tag = read_string(ARCHIVE_TAG.size());
  if (!tag) return tag.failure();
  if (*tag != ARCHIVE_TAG) return ReadFailure{ReadFailure::Kind::wrong_tag, 0, bytes_.size(), Place::here()};
  while (true) {
    ReadResult<bool> closing = at_tag();
    if (!closing) return closing.failure();
    if (*closing) break;
    ReadResult<std::uint32_t> path_len = read_u32_be();
    if (!path_len) return path_len.failure();
    ReadResult<ByteView> path = read_bytes(*path_len);
    if (!path) return path.failure();
    // A record cut inside its data_len field is reported at the archive's end.
    if (cursor_ + 4 > bytes_.size()) return out_of_range(bytes_.size(), Place::here());
    ReadResult<std::uint32_t> data_len = read_u32_be();
    if (!data_len) return data_len.failure();
    ReadResult<ByteView> data = read_bytes(*data_len);
    if (!data) return data.failure();
    ReadResult<ByteView> md5 = read_bytes(MD5_TEXT_LENGTH);
    if (!md5) return md5.failure();
    index.entries.push_back(FileEntry{*md5, *data, decode_utf8_lossy(*path), *path});
  }
  cursor_ += ARCHIVE_TAG.size();
  ReadResult<ByteView> launch_path = read_bytes(bytes_.size() - cursor_);
  if (!launch_path) return launch_path.failure();
  index.launch_path = decode_utf8_lossy(*launch_path);
  index.launch_path_bytes = *launch_path;
  return index;
}

ArchiveIndex BinReader::read_index() {
  ReadResult<ArchiveIndex> index = try_read_index();
  if (!index) fatal_error(index.failure().message(), nullptr, &index.failure().place);
  return std::move(index).value();
}

std::string PathRefusal::message() const {
  std::string text(kind == Kind::archive_path ? "archive path" : "launch path");
  text += ' ';
  text += escape_quoted(std::string_view(path));
  text += " is refused: ";
  text += describe(problem);
  return text;
}

// Entries are checked in archive order and the launch path last. The refusal owns a copy of the
// path, so it does not depend on the index.
std::optional<PathRefusal> first_refused_path(const ArchiveIndex& index) {
  for (std::size_t i = 0; i < index.entries.size(); ++i)
    if (std::optional<PathProblem> problem = archive_path_problem(index.entries[i].path))
      return PathRefusal{PathRefusal::Kind::archive_path, i, index.entries[i].path, std::move(*problem),
                         Place::here()};
  if (std::optional<PathProblem> problem = launch_path_problem(index.launch_path))
    return PathRefusal{PathRefusal::Kind::launch_path, 0, index.launch_path, std::move(*problem),
                       Place::here()};
  return std::nullopt;
}

void validate_index(const ArchiveIndex& index) {
  if (std::optional<PathRefusal> refusal = first_refused_path(index))
    fatal_error(refusal->message(), nullptr, &refusal->place);
}

namespace {

// A failed allocation ends the run here, with the size that was asked for.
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
  // Held by reference, so the buffer must outlive the sink.
  OutputBuffer& content_;
};

}  // namespace

// Nothing means the stream was refused; running out of memory is fatal instead. Content decoded
// before a failure is dropped with the local buffer.
std::optional<OutputBuffer> decompress_entry(const FileEntry& entry) {
  OutputBuffer content;
  ContentSink sink(content);
  DecoderMemory memory{allocate_or_die, free_block, nullptr};
  StreamDecode decode = decode_stream(entry.data, sink, memory);
  if (decode.status == StreamStatus::no_memory) fatal_out_of_memory(sizeof(void*));
  if (!decode.ok()) return std::nullopt;
  return content;
}

// After false, `memory.content` may still hold the part decoded before the failure and must not be
// used as the file's content.
bool decompress_entry_into(const FileEntry& entry, EntryMemory& memory) {
  memory.content.clear();
  ContentSink sink(memory.content);
  return decode_stream(entry.data, sink, memory.decoder_blocks.decoder_memory()).ok();
}

}  // namespace corvanta
