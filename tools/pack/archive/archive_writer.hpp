// Compresses the scanned files in parallel, writes the archive beside the
// output, checks what was written by decoding it again, and only then puts
// it under the output's name.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "md5.hpp"
#include "parallel.hpp"
#include "tree_scan.hpp"

namespace corvanta::pack {

inline constexpr std::uint64_t DEFAULT_PART_SIZE = std::uint64_t{16} << 20;
// The smallest part but 0: at 1 MiB parts already cost a tenth of the
// archive's length on the benchmark's payloads, and smaller ones win no
// time on them, only length (docs/benchmarks.md, "The smallest part").
inline constexpr std::uint64_t MIN_PART_SIZE = std::uint64_t{1} << 20;

struct PackSettings {
  std::string launch_path = ".\\corvanta.exe";  // also accepted with '/' and without ".\"
  int quality = 11;                             // Brotli quality, 0..11
  int window = 22;                              // Brotli window bits, 10..24
  unsigned jobs = default_jobs();               // compressing threads
  // Files longer than this are compressed as parts of this size, each by an
  // encoder of its own, joined into one stream (part_compressor.hpp); 0:
  // one encoder per file.
  std::uint64_t part_size = DEFAULT_PART_SIZE;
  bool progress = false;                        // a progress line on standard error
  ScanRules scan;                               // what the scan of APP_DIR leaves out and follows
  // Where compressed streams are kept between runs (compression_cache.hpp);
  // empty: none is read or stored.
  std::filesystem::path cache_dir;
  std::uint64_t cache_cap = std::uint64_t{1} << 30;  // bytes the cache folder is trimmed to
  // Hears warnings that do not stop the run (a cache that cannot be
  // written); empty: they go to standard error.
  std::function<void(const std::string&)> warn;
  // The widest path and stream the 32-bit length fields can carry; tests
  // lower them to reach the refusals without gigabytes of data.
  std::uint64_t max_path_bytes = UINT32_MAX;
  std::uint64_t max_stream_bytes = UINT32_MAX;
};

struct PackSummary {
  std::size_t files = 0;
  std::uint64_t content_bytes = 0;  // the files' bytes
  std::uint64_t archive_bytes = 0;  // the archive's length
  std::size_t from_cache = 0;       // files whose stream came from the cache
  std::size_t files_left_out = 0;   // by the exclusions (TreeScan)
  std::size_t folders_left_out = 0;
  bool cache_used = false;          // a cache folder was given (not --no-cache)
  std::size_t cache_misses = 0;     // lookups that found no usable stream
};

// Refuses settings out of their ranges (--quality, --window, --jobs,
// --part-size), naming the option; throws PackError.
void check_settings(const PackSettings& settings);

// Refuses, before any folder is scanned, what no folder could make right:
// the settings, a launch path not of the form .\dir\name.exe, and an output
// that cannot be written or must not be replaced (check_output_path).
void check_before_scan(const PackSettings& settings, const std::filesystem::path& output);

// Writes the archive of `scan` to `output`. The same tree gives the same
// bytes whatever `jobs` is. Throws PackError naming the offending file or
// setting; `output` is then untouched and no temporary file remains.
PackSummary write_archive(const TreeScan& scan, const PackSettings& settings,
                          const std::filesystem::path& output);

class TempFile;

// Whether a stream (a cached one) decodes to exactly what the file `fd`
// holds from its start, with nothing after its end, and that content has
// `digest` (else it changed since). The decode stops at the first byte that
// differs from the file or lies past its end, so a stream that would expand
// to far more costs about the file's length. `decoded`: the bytes the
// decoder handed over.
struct FileMatch {
  bool matches = false;
  std::uint64_t decoded = 0;
};
FileMatch decodes_to_file(std::span<const std::uint8_t> stream, int fd, const SourceFile& file,
                          const Md5Text& digest, const std::atomic<bool>& cancelled);

// The same archive written into `temp`, which the caller commits or drops;
// for a launcher, which holds the archive only on its way into the image.
// `output` is the file the caller will write: it must not be a packed file.
PackSummary write_archive_into(TempFile& temp, const TreeScan& scan, const PackSettings& settings,
                               const std::filesystem::path& output);

}  // namespace corvanta::pack
