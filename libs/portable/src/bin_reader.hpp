// The archive compiled into the launcher, its reader, and the decoding of one
// entry's stream.
//
// Layout: "corvanta", then records of
//   u32be path_len | path (UTF-8) | u32be data_len | Brotli stream | 32 hex digits (MD5)
// then "corvanta" again and the launch path up to the last byte.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "block_pool.hpp"
#include "output_buffer.hpp"

namespace corvanta {

inline constexpr std::string_view ARCHIVE_TAG = "corvanta";
inline constexpr std::size_t MD5_TEXT_LENGTH = 32;

using ByteView = std::span<const std::uint8_t>;

// One archived file. `md5` and `data` are views into the archive.
struct FileEntry {
  ByteView md5;
  ByteView data;
  std::string path;
};

struct ArchiveIndex {
  std::vector<FileEntry> entries;
  std::string launch_path;
};

// One forward pass over an archive. Every malformation is fatal.
class BinReader {
 public:
  explicit BinReader(ByteView bytes) : bytes_(bytes) {}

  ArchiveIndex read_index();

 private:
  bool at_tag() const;
  std::uint32_t read_u32_be();
  std::string read_string(std::uint64_t length);
  ByteView read_bytes(std::uint64_t length);
  // Fatal unless cursor + width lies within the archive.
  void require(std::uint64_t width) const;

  ByteView bytes_;
  std::uint64_t cursor_ = 0;
};

// Ends the run with one fatal report, naming the path, at the first entry path
// or launch path that the archive rules refuse (a path that would leave the
// install folder, a name Windows cannot store, a batch file to launch, ...).
// Called right after read_index, before anything on disk is looked at.
void validate_index(const ArchiveIndex& index);

// Decodes an entry's whole Brotli stream into memory; nothing when the stream
// is corrupt or truncated or has bytes after its end (the decoder's "Invalid
// Data").
std::optional<OutputBuffer> decompress_entry(const FileEntry& entry);

// What one entry gives back for the next, to the launcher's own allocator:
// the content buffer, which holds an existing file's bytes and then the
// decoded content, and the decoder's blocks. The driver holds it across the
// entries and frees it before the launch; its peak stays that of the largest
// entry.
struct EntryMemory {
  OutputBuffer content;
  BlockPool decoder_blocks;
};

// decompress_entry into `memory.content` (emptied first), the decoder's
// blocks taken from and given back to `memory.decoder_blocks`. False for a
// stream that decompress_entry refuses.
bool decompress_entry_into(const FileEntry& entry, EntryMemory& memory);

// Brings one entry's file under `install_dir` up to date: a current file is
// only hashed ("skip " line); a missing one is written silently; a differing
// one is reported and rewritten. Every buffer goes back to `memory` before it
// returns. (Platform.)
void extract_entry(const std::u16string& install_dir, const FileEntry& entry, EntryMemory& memory);

}  // namespace corvanta
