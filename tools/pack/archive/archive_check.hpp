// Decodes every stream of an archive and holds each record to the rules the
// launcher relies on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin_reader.hpp"
#include "md5.hpp"

namespace corvanta::pack {

// The outcome of decoding one record's stream.
struct StreamCheck {
  enum class Status { ok, invalid, truncated, trailing_bytes };
  Status status = Status::ok;
  std::string decoder_error;  // the decoder's error name when invalid
  std::uint64_t size = 0;     // bytes decoded (all of the content when ok)
  Md5Text digest{};           // MD5 of the decoded bytes, when ok
};

// Decodes `data` in pieces, hashing as it goes, so the content is never held
// whole. Large-window streams are refused like any other invalid stream.
StreamCheck check_stream(ByteView data);

struct ArchiveCheck {
  ArchiveIndex index;
  std::vector<StreamCheck> streams;  // one per entry, in archive order
};

// Reads the index and decodes every stream on up to `jobs` threads; a
// malformed archive gives the reader's failure instead.
Result<ArchiveCheck, ReadFailure> check_archive(ByteView archive, unsigned jobs);

// check_archive of the archive in the file `name`: a malformed archive
// throws PackError "NAME: <the launcher's fatal report>".
ArchiveCheck check_named_archive(ByteView archive, const std::string& name, unsigned jobs);

// The first fault in archive order, as "<what>: <why>": a path a launcher
// refuses (archive_rules), a path that forges or hides lines
// (misleading_name_problem, which a launcher installs), two records for one file (also in another
// spelling or letter case), a file and a folder of one name, a name that may
// be another's 8.3 short name, a stream that does not decode or has bytes
// after its end, a digest that is not 32 lower-case hex digits or does not
// match; then a launch path a launcher refuses, that forges or hides lines,
// or that names no record.
std::optional<std::string> first_fault(const ArchiveCheck& check);

// A path as a report shows it: as it is when that is plain printable text,
// else escaped and quoted as a launcher's fatal report shows it.
std::string shown_path(std::string_view path);

// The same, always in quotes.
std::string quoted_path(std::string_view path);

}  // namespace corvanta::pack
