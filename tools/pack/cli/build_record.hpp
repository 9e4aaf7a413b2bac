// What `pack` and `launcher` say of a build that succeeded: one line on
// standard error, and with --json one object on standard output, read from
// the file written (its length, SHA-256 and, for a launcher, what `info`
// reads of it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "archive_writer.hpp"

namespace corvanta::pack {

struct BuildRecord {
  std::string output;  // as given on the command line
  std::uint64_t size = 0;
  std::string sha256;
  std::uint64_t archive_bytes = 0;
  std::optional<std::size_t> records;  // nothing for an embedded archive that does not index
  std::optional<PackSummary> pack;     // when a folder was packed
  bool launcher = false;
  std::string install_folder;  // a launcher's
  std::string version;         // a launcher's file version, dotted
  bool is_signed = false;
  bool time_stamped = false;
  double seconds = 0;
};

// The record of the file at `path` just written (a launcher when
// `launcher`); throws PackError when it cannot be read back.
BuildRecord read_build_record(const std::filesystem::path& path, const std::string& shown, bool launcher,
                              const std::optional<PackSummary>& pack, double seconds);

// "corvanta-pack: OUT: 5 files, ... bytes packed into ... bytes ...".
void write_summary_line(std::ostream& err, const BuildRecord& record);
// The object --json prints: output, size, sha256, archive_bytes, records,
// files_left_out, folders_left_out, install_folder, version, signed,
// time_stamped, cache_hits, cache_misses, seconds.
void write_summary_json(std::ostream& out, const BuildRecord& record);

}  // namespace corvanta::pack
