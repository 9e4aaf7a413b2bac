// The archive compiled into the launcher, its reader, and the decoding of one
// entry's stream.
//
// Layout: "corvanta", then records of
//   u32be path_len | path (UTF-8) | u32be data_len | Brotli stream | 32 hex digits (MD5)
// then "corvanta" again and the launch path up to the last byte.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive_rules.hpp"
#include "block_pool.hpp"
#include "byte_view.hpp"
#include "fatal.hpp"
#include "output_buffer.hpp"
#include "result.hpp"

namespace corvanta {

inline constexpr std::string_view ARCHIVE_TAG = "corvanta";
inline constexpr std::size_t MD5_TEXT_LENGTH = 32;

// One archived file. `md5`, `data` and `path_bytes` are views into the
// archive. `path` is the path as the launcher takes it: its bytes as UTF-8,
// each ill-formed subsequence U+FFFD (which the archive rules refuse);
// `path_bytes` are the bytes themselves, for the packer to show.
struct FileEntry {
  ByteView md5;
  ByteView data;
  std::string path;
  ByteView path_bytes = {};
};

// The launch path likewise: as UTF-8 (lossy), and its bytes in the archive.
struct ArchiveIndex {
  std::vector<FileEntry> entries;
  std::string launch_path;
  ByteView launch_path_bytes = {};
};

// Why an archive cannot be read: all that the launcher's fatal report names.
struct ReadFailure {
  enum class Kind {
    wrong_tag,     // the first 8 bytes are not ARCHIVE_TAG: "bin file is not valid!"
    out_of_range,  // a read would end at `offset`, past the end of the archive
  };
  Kind kind;
  std::uint64_t offset;  // out_of_range: the end offset of the read; wrong_tag: 0
  std::uint64_t length;  // the archive's length
  Place place;           // the check that failed, in this unit

  std::string message() const;
  // The whole fatal report: the message, then its place.
  std::string report() const { return format_fatal_report(message(), nullptr, &place); }
};

template <typename T>
using ReadResult = Result<T, ReadFailure>;

// One forward pass over an archive.
class BinReader {
 public:
  explicit BinReader(ByteView bytes) : bytes_(bytes) {}

  // The index, or the first malformation.
  ReadResult<ArchiveIndex> try_read_index();
  // The index; every malformation is fatal, with the report of its ReadFailure.
  ArchiveIndex read_index();

 private:
  ReadResult<bool> at_tag() const;
  ReadResult<std::uint32_t> read_u32_be();
  ReadResult<std::string> read_string(std::uint64_t length);
  ReadResult<ByteView> read_bytes(std::uint64_t length);
  // An out-of-range failure unless cursor + width lies within the archive.
  std::optional<ReadFailure> require(std::uint64_t width) const;
  ReadFailure out_of_range(std::uint64_t end, Place place) const;

  ByteView bytes_;
  std::uint64_t cursor_ = 0;
};

// A path of the index that the archive rules refuse (a path that would leave
// the install folder, a name Windows cannot store, a batch file to launch,
// ...), with all that the launcher's fatal report names.
struct PathRefusal {
  enum class Kind { archive_path, launch_path };
  Kind kind;
  std::size_t entry;  // archive_path: the entry's position in the index
  std::string path;
  PathProblem problem;
  Place place;  // the check that refused it, in this unit

  // `archive path ".\\AUX" is refused: the name "AUX" is reserved ...`: the
  // path escaped and quoted, then the rule it breaks.
  std::string message() const;
  std::string report() const { return format_fatal_report(message(), nullptr, &place); }
};

// The first entry path, else the launch path, that the rules refuse; nothing
// when the rules accept them all.
std::optional<PathRefusal> first_refused_path(const ArchiveIndex& index);

// Ends the run with the fatal report of first_refused_path, if there is one.
// Called right after read_index, before anything on disk is looked at.
void validate_index(const ArchiveIndex& index);

// Decodes an entry's whole Brotli stream into memory; nothing when the stream
// is corrupt or truncated or has bytes after its end (the decoder's "Invalid
// Data").
std::optional<OutputBuffer> decompress_entry(const FileEntry& entry);

// What one entry gives back for the next, to the launcher's own allocator:
// the content buffer, whose start holds an existing file's pieces as they
// are hashed and which then holds the decoded content, and the decoder's
// blocks. The driver holds it across the entries; the launch gives it back
// to the system once the application has started. Its peak stays that of
// the largest entry decoded.
struct EntryMemory {
  OutputBuffer content;
  BlockPool decoder_blocks;

  void give_back_to_system() {
    content = OutputBuffer();
    decoder_blocks.give_back_to_system();
  }
};

// decompress_entry into `memory.content` (emptied first), the decoder's
// blocks taken from and given back to `memory.decoder_blocks`. False for a
// stream that decompress_entry refuses.
bool decompress_entry_into(const FileEntry& entry, EntryMemory& memory);

// The folders below the install folder that the writes hold open (Platform).
struct OpenFolders;
struct OpenFoldersCloser {
  void operator()(OpenFolders* folders) const;
};

// The install folder as the entries are brought into it: its path, and the
// folders the last write went through, held open from entry to entry (none
// until a file is written). Reset once the last entry is done, so that no
// handle on the tree stays open while the application runs.
struct InstallDir {
  std::u16string path;
  std::unique_ptr<OpenFolders, OpenFoldersCloser> open_folders;
};

// Brings one entry's file under the install folder up to date: a current
// file is only hashed ("skip " line); a missing one is written silently; a
// differing one is reported and rewritten. Every buffer goes back to
// `memory` before it returns. (Platform.)
void extract_entry(InstallDir& dir, const FileEntry& entry, EntryMemory& memory);

}  // namespace corvanta
