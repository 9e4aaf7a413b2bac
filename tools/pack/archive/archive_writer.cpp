#include "archive_writer.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

#include "archive_check.hpp"
#include "compression_cache.hpp"
#include "output_path.hpp"
#include "temp_file.hpp"
#include "launch_program.hpp"
#include "md5.hpp"
#include "pack_error.hpp"
#include "part_compressor.hpp"
#include "platform.hpp"
#include "progress.hpp"
#include "stream_decoder.hpp"

namespace corvanta::pack {

namespace fs = std::filesystem;

namespace {

struct Compressed {
  std::vector<std::uint8_t> stream;
  Md5Text digest{};
};

[[noreturn]] void refuse(const SourceFile& file, const std::string& why) {
  throw PackError(platform::utf8_of(file.source) + ": " + why);
}

// Runs `work` on `file`; running out of memory there is that file's failure.
template <typename Work>
auto naming_the_file(const SourceFile& file, Work work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    refuse(file, "out of memory");
  }
}

// Files are read in pieces of this size, so a worker holds one piece of its
// file and the encoder's window, never the whole content.
constexpr std::size_t READ_CHUNK = 1 << 20;

// Fills `chunk` unless the file ends first; returns the bytes read.
std::size_t read_chunk(int fd, std::vector<std::uint8_t>& chunk, const SourceFile& file) {
  std::size_t filled = 0;
  while (filled < chunk.size()) {
    int error = 0;
    long long got = platform::read_some(fd, chunk.data() + filled, chunk.size() - filled, error);
    if (got < 0) refuse(file, "cannot read: " + platform::error_text(error));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

// Opens `file` as the scan saw it.
int open_source(const SourceFile& file) {
  // No link is followed and a pipe swapped in cannot block the open.
  int error = 0;
  int fd = platform::open_for_reading(file.source, error);
  if (fd < 0 && error == ENOENT) refuse(file, "vanished while being packed");
  if (fd < 0 && error == ELOOP) refuse(file, "became a symbolic link while being packed");
  if (fd < 0) refuse(file, "cannot open: " + platform::error_text(error));
  std::optional<platform::Status> status = platform::status_of(fd, error);
  if (!status || status->identity.device != file.identity.device || status->identity.inode != file.identity.inode) {
    platform::close(fd);
    refuse(file, "was replaced while being packed");
  }
  return fd;
}

void rewind(int fd, const SourceFile& file) {
  if (int error = 0; !platform::rewind(fd, error)) refuse(file, "cannot read: " + platform::error_text(error));
}

void check_read_size(std::uint64_t total, const SourceFile& file) {
  if (total != file.identity.size)
    refuse(file, "shrank while being packed (listed " + std::to_string(file.identity.size) + " bytes, read " +
                     std::to_string(total) + ")");
}

std::vector<std::uint8_t> chunk_for(const SourceFile& file) {
  return std::vector<std::uint8_t>(std::min<std::uint64_t>(READ_CHUNK, file.identity.size + 1));
}

// Reads the file from where it stands to its end in pieces, hands each to
// `each` (with whether it is the last) and returns the MD5 of all it read;
// a file that grew or shrank since its listing is refused.
Md5Text read_pieces(int fd, const SourceFile& file, const std::atomic<bool>& cancelled,
                    const std::function<void(std::span<const std::uint8_t>, bool)>& each) {
  Md5 md5;
  std::uint64_t total = 0;
  std::vector<std::uint8_t> chunk = chunk_for(file);
  for (bool last = false; !last;) {
    std::size_t got = read_chunk(fd, chunk, file);
    last = got < chunk.size();
    total += got;
    if (total > file.identity.size) refuse(file, "grew while being packed");
    md5.update({chunk.data(), got});
    each({chunk.data(), got}, last);
    if (cancelled) throw Cancelled{};
  }
  check_read_size(total, file);
  return to_hex(md5.finish());
}

// The MD5 of the file's content, read through once.
Md5Text digest_of(int fd, const SourceFile& file, const std::atomic<bool>& cancelled) {
  return read_pieces(fd, file, cancelled, [](std::span<const std::uint8_t>, bool) {});
}

// Compares what a stream decodes to with the file, piece by piece as the
// decoder hands it over, and takes the MD5 of the file's bytes. It gives the
// decoder room for at most one byte past the file's end, and stops it at the
// first byte that differs or lies past the end.
class FileMatchSink final : public DecodeSink {
 public:
  FileMatchSink(int fd, const SourceFile& file, const std::atomic<bool>& cancelled)
      : fd_(fd), file_(file), cancelled_(cancelled), decoded_(chunk_for(file)) {}

  std::span<std::uint8_t> free_space(std::size_t min_bytes) override {
    if (decoded_.size() < min_bytes) decoded_.resize(min_bytes);
    const std::uint64_t up_to_one_past_end = file_.identity.size - total_ + 1;
    return {decoded_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(decoded_.size(), up_to_one_past_end))};
  }

  void commit(std::size_t count) override {
    if (cancelled_) throw Cancelled{};
    if (!matches_ || count == 0) return;
    if (total_ + count > file_.identity.size) {
      matches_ = false;
      return;
    }
    read_.resize(count);
    if (read_chunk(fd_, read_, file_) != count || !std::equal(read_.begin(), read_.end(), decoded_.begin())) {
      matches_ = false;
      return;
    }
    md5_.update({read_.data(), count});
    total_ += count;
  }

  bool wants_more() const override { return matches_; }

  // Everything decoded so far is the file's content from its start.
  bool matches() const { return matches_; }
  std::uint64_t total() const { return total_; }
  Md5Text digest() { return to_hex(md5_.finish()); }

 private:
  int fd_;
  const SourceFile& file_;
  const std::atomic<bool>& cancelled_;
  std::vector<std::uint8_t> decoded_;
  std::vector<std::uint8_t> read_;
  Md5 md5_;
  std::uint64_t total_ = 0;
  bool matches_ = true;
};

}  // namespace

FileMatch decodes_to_file(std::span<const std::uint8_t> stream, int fd, const SourceFile& file,
                          const Md5Text& digest, const std::atomic<bool>& cancelled) {
  rewind(fd, file);
  FileMatchSink sink(fd, file, cancelled);
  const StreamDecode decode = decode_stream(stream, sink);
  FileMatch match{false, decode.decoded};
  if (!decode.ok() || !sink.matches() || sink.total() != file.identity.size) return match;
  std::vector<std::uint8_t> beyond(1);
  match.matches = read_chunk(fd, beyond, file) == 0 && sink.digest() == digest;
  return match;
}

namespace {

void refuse_long_stream(const SourceFile& file, const PackSettings& settings) {
  refuse(file, "compressed stream is longer than the " + std::to_string(settings.max_stream_bytes) +
                   " bytes its 32-bit length field can give");
}

// Compresses the file from its start; the stream and the MD5 of what was read.
Compressed compress_from(int fd, const SourceFile& file, const PackSettings& settings, Progress& progress,
                         const std::string& shown, const std::atomic<bool>& cancelled) {
  PartEncoder encoder(Part{0, file.identity.size, true}, settings.quality, settings.window);
  Compressed out;
  out.digest = read_pieces(fd, file, cancelled, [&](std::span<const std::uint8_t> chunk, bool last) {
    if (!encoder.add(chunk, last, out.stream)) refuse(file, "the Brotli encoder failed");
    if (out.stream.size() > settings.max_stream_bytes) refuse_long_stream(file, settings);
    progress.add(chunk.size(), shown);
  });
  return out;
}

// Refuses a file whose listing changed while it was read.
void check_unchanged(const SourceFile& file) {
  FileIdentity after;
  try {
    after = identity_of(file.source);
  } catch (const PackError&) {
    refuse(file, "vanished while being packed");
  }
  if (after != file.identity) refuse(file, "changed while being packed");
}

// The file's stream: from the cache when an entry there decodes to the
// file's content, else compressed (and then stored in the cache). With a
// cache the file is read twice, once for its digest (the key) and once to
// compare or compress: cheap beside compressing it. The key is MD5 and size
// only because nothing is taken on the key's word (compression_cache.hpp):
// an entry is used only when it decodes to exactly the bytes read here, and
// the written archive is decoded and checked again after that.
Compressed compress_file(const SourceFile& file, const PackSettings& settings, CompressionCache* cache,
                         Progress& progress, const std::atomic<bool>& cancelled) {
  platform::Descriptor handle(open_source(file));
  const int fd = handle.get();
  const std::string shown = shown_path(file.archive_path);

  Compressed out;
  bool from_cache = false;
  std::optional<CacheKey> key;
  if (cache) {
    key = CacheKey{digest_of(fd, file, cancelled), file.identity.size, settings.quality, settings.window,
                   BrotliEncoderVersion()};
    if (std::optional<std::vector<std::uint8_t>> stream = cache->load(*key, settings.max_stream_bytes)) {
      if (decodes_to_file(*stream, fd, file, key->content_md5, cancelled).matches) {
        out = {std::move(*stream), key->content_md5};
        from_cache = true;
      } else {
        cache->rejected(*key);
      }
    }
    if (!from_cache) rewind(fd, file);
  }
  if (!from_cache) {
    out = compress_from(fd, file, settings, progress, shown, cancelled);
    // Read twice: the content must not have changed in between.
    if (key && out.digest != key->content_md5) refuse(file, "changed while being packed");
  }

  check_unchanged(file);
  if (cache && !from_cache) cache->store(*key, out.stream);
  progress.file_done(from_cache ? file.identity.size : 0, shown);
  return out;
}

// A file in several parts (part_compressor.hpp). It is read through once
// before its parts are compressed, for the MD5 the record and the cache key
// need and for each part's own, with which each part, read again on its
// own, is found unchanged. Its parts then join the queue of work unless
// the cache holds its stream.
struct PartedFile {
  std::vector<Part> parts;
  std::optional<CacheKey> key;
  Md5Text digest{};
  std::vector<Md5Text> part_digests;
  std::vector<std::vector<std::uint8_t>> part_streams;
  std::atomic<std::size_t> parts_left{0};
  std::optional<Compressed> from_cache;
};

void look_up_parts(const SourceFile& file, const PackSettings& settings, CompressionCache* cache, PartedFile& job,
                   Progress& progress, const std::atomic<bool>& cancelled) {
  platform::Descriptor handle(open_source(file));
  std::vector<Md5> part_md5(job.parts.size());
  std::uint64_t at = 0;
  job.digest = read_pieces(handle.get(), file, cancelled, [&](std::span<const std::uint8_t> chunk, bool) {
    while (!chunk.empty()) {
      std::size_t k = at / settings.part_size;
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), job.parts[k].offset + job.parts[k].length - at));
      part_md5[k].update(chunk.first(take));
      chunk = chunk.subspan(take);
      at += take;
    }
  });
  for (Md5& md5 : part_md5) job.part_digests.push_back(to_hex(md5.finish()));
  job.part_streams.resize(job.parts.size());
  job.parts_left = job.parts.size();
  if (!cache) return;
  job.key = CacheKey{job.digest, file.identity.size, settings.quality, settings.window, BrotliEncoderVersion(),
                     settings.part_size};
  if (std::optional<std::vector<std::uint8_t>> stream = cache->load(*job.key, settings.max_stream_bytes)) {
    if (decodes_to_file(*stream, handle.get(), file, job.digest, cancelled).matches) {
      check_unchanged(file);
      job.from_cache = Compressed{std::move(*stream), job.digest};
      progress.file_done(file.identity.size, shown_path(file.archive_path));
    } else {
      cache->rejected(*job.key);
    }
  }
}

// Compresses part `k` of the file, read on its own; once the file's last
// part is done, joins them into the file's stream.
std::optional<Compressed> compress_part_of(const SourceFile& file, const PackSettings& settings,
                                           CompressionCache* cache, PartedFile& job, std::size_t k,
                                           Progress& progress, const std::atomic<bool>& cancelled) {
  const Part& part = job.parts[k];
  const std::string shown = shown_path(file.archive_path);
  platform::Descriptor handle(open_source(file));
  PartEncoder encoder(part, settings.quality, settings.window);
  std::vector<std::uint8_t> stream;
  std::vector<std::uint8_t> chunk(std::min<std::uint64_t>(READ_CHUNK, part.length));
  Md5 md5;
  for (std::uint64_t done = 0; done < part.length;) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), part.length - done));
    int error = 0;
    long long got = platform::read_at(handle.get(), chunk.data(), want, part.offset + done, error);
    if (got < 0) refuse(file, "cannot read: " + platform::error_text(error));
    if (got == 0) refuse(file, "shrank while being packed");
    done += static_cast<std::uint64_t>(got);
    md5.update({chunk.data(), static_cast<std::size_t>(got)});
    if (!encoder.add({chunk.data(), static_cast<std::size_t>(got)}, done == part.length, stream))
      refuse(file, "the Brotli encoder failed");
    if (stream.size() > settings.max_stream_bytes) refuse_long_stream(file, settings);
    progress.add(static_cast<std::uint64_t>(got), shown);
    if (cancelled) throw Cancelled{};
  }
  if (to_hex(md5.finish()) != job.part_digests[k]) refuse(file, "changed while being packed");
  job.part_streams[k] = std::move(stream);
  if (--job.parts_left != 0) return std::nullopt;

  Compressed out{join_parts(job.part_streams), job.digest};
  job.part_streams = {};
  if (out.stream.size() > settings.max_stream_bytes) refuse_long_stream(file, settings);
  check_unchanged(file);
  if (cache) cache->store(*job.key, out.stream);
  progress.file_done(0, shown);
  return out;
}

void write_u32_be(TempFile& temp, std::uint64_t value) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value >> 24),
                                 static_cast<std::uint8_t>(value >> 16),
                                 static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  temp.write(bytes);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}


// Decodes the written archive again; a fault here is a bug or a bad disk,
// and the archive must not leave the build.
std::uint64_t check_written(TempFile& temp, const TreeScan& scan, const std::string& launch_path,
                            unsigned jobs) {
  std::vector<std::uint8_t> bytes = temp.read_back();
  std::optional<std::string> fault;
  if (Result<ArchiveCheck, ReadFailure> check = check_archive(bytes, jobs); !check) {
    fault = check.failure().report();
  } else {
    fault = first_fault(*check);
    bool same = check->index.entries.size() == scan.files.size() && check->index.launch_path == launch_path;
    for (std::size_t i = 0; same && i < scan.files.size(); ++i)
      same = check->index.entries[i].path == scan.files[i].archive_path &&
             check->streams[i].size == scan.files[i].identity.size;
    if (!fault && !same) fault = "its records differ from the files packed";
  }
  if (fault) throw PackError("the archive just written fails its own check: " + *fault);
  return bytes.size();
}

}  // namespace

void check_settings(const PackSettings& settings) {
  if (settings.quality < BROTLI_MIN_QUALITY || settings.quality > BROTLI_MAX_QUALITY)
    throw PackError("--quality " + std::to_string(settings.quality) + ": must lie between 0 and 11");
  if (settings.window < BROTLI_MIN_WINDOW_BITS || settings.window > BROTLI_MAX_WINDOW_BITS)
    throw PackError("--window " + std::to_string(settings.window) + ": must lie between 10 and 24");
  if (settings.jobs == 0) throw PackError("--jobs 0: at least one job is needed");
  if (settings.part_size != 0 && settings.part_size < MIN_PART_SIZE)
    throw PackError("--part-size " + std::to_string(settings.part_size) + ": smaller than the smallest part, " +
                    std::to_string(MIN_PART_SIZE >> 20) + "M (" + std::to_string(MIN_PART_SIZE) +
                    " bytes); 0 compresses each file with one encoder");
}

void check_before_scan(const PackSettings& settings, const fs::path& output) {
  check_settings(settings);
  launch_path_form(settings.launch_path);
  check_output_path(output);
  check_not_an_input(output, {});
}

namespace {

// The launch path's record, after the refusals that need the scanned tree,
// among them an output that is one of the files to pack (a hard link to one
// lies outside the folder, and writing it would change the file packed).
std::string check_scan(const TreeScan& scan, const PackSettings& settings, const fs::path& output) {
  check_settings(settings);
  int error = 0;
  if (std::optional<platform::Status> written = platform::followed_status_of(output, error))
    for (const SourceFile& file : scan.files)
      if (file.identity.device == written->identity.device && file.identity.inode == written->identity.inode)
        throw PackError(platform::utf8_of(output) + ": is the same file as " + platform::utf8_of(file.source) +
                        ", which is being packed and which writing it would destroy; give another output");
  const std::string launch_path = resolve_launch_program(scan, settings.launch_path);
  for (const SourceFile& file : scan.files)
    if (file.archive_path.size() > settings.max_path_bytes)
      refuse(file, "archive path is longer than the " + std::to_string(settings.max_path_bytes) +
                       " bytes its 32-bit length field can give");
  return launch_path;
}

// 0..n-1 in the order of decreasing length(i), equal lengths in index order.
std::vector<std::size_t> longest_first(std::size_t n, const std::function<std::uint64_t(std::size_t)>& length) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return length(a) > length(b); });
  return order;
}

// Compresses every file, writes the archive into `temp` and decodes it again.
PackSummary write_records(TempFile& temp, const TreeScan& scan, const PackSettings& settings,
                          const std::string& launch_path) {
  std::uint64_t total_bytes = 0;
  for (const SourceFile& file : scan.files) total_bytes += file.identity.size;

  std::optional<CompressionCache> cache;
  if (!settings.cache_dir.empty())
    cache.emplace(settings.cache_dir, settings.cache_cap,
                  settings.warn ? settings.warn : [on_terminal = settings.progress](const std::string& text) {
                    // On its own line, not after the progress line.
                    std::fprintf(stderr, "%scorvanta-pack: warning: %s\n", on_terminal ? "\r\033[K" : "",
                                 text.c_str());
                  });
  std::vector<Compressed> results(scan.files.size());
  {
    Progress progress(settings.progress, "compressing", scan.files.size(), total_bytes);
    CompressionCache* const cache_used = cache ? &*cache : nullptr;
    // Files in several parts are read (and looked up in the cache) first,
    // so that the parts left to compress join the other files in one queue.
    std::vector<PartedFile> parted(scan.files.size());
    std::vector<std::size_t> split;
    for (std::size_t i = 0; i < scan.files.size(); ++i)
      if ((parted[i].parts = parts_of(scan.files[i].identity.size, settings.part_size)).size() > 1) split.push_back(i);
    run_parallel(longest_first(split.size(), [&](std::size_t k) { return scan.files[split[k]].identity.size; }),
                 settings.jobs, [&](std::size_t k, const std::atomic<bool>& cancelled) {
      const std::size_t i = split[k];
      naming_the_file(scan.files[i],
                      [&] { look_up_parts(scan.files[i], settings, cache_used, parted[i], progress, cancelled); });
      if (parted[i].from_cache) results[i] = std::move(*parted[i].from_cache);
    });

    // One queue of work, longest first, so the run ends close to
    // max(longest part, total / jobs): every whole file, every part left.
    struct Work {
      std::size_t file;
      std::optional<std::size_t> part;  // none: the whole file
      std::uint64_t length;
    };
    std::vector<Work> work;
    for (std::size_t i = 0; i < scan.files.size(); ++i) {
      if (parted[i].parts.size() == 1)
        work.push_back({i, std::nullopt, scan.files[i].identity.size});
      else if (!parted[i].from_cache)
        for (std::size_t k = 0; k < parted[i].parts.size(); ++k) work.push_back({i, k, parted[i].parts[k].length});
    }
    run_parallel(longest_first(work.size(), [&](std::size_t w) { return work[w].length; }), settings.jobs,
                 [&](std::size_t w, const std::atomic<bool>& cancelled) {
      const std::size_t i = work[w].file;
      naming_the_file(scan.files[i], [&] {
        if (!work[w].part)
          results[i] = compress_file(scan.files[i], settings, cache_used, progress, cancelled);
        else if (std::optional<Compressed> joined = compress_part_of(scan.files[i], settings, cache_used, parted[i],
                                                                     *work[w].part, progress, cancelled))
          results[i] = std::move(*joined);
      });
    });
  }
  std::size_t from_cache = 0, cache_misses = 0;
  if (cache) {
    cache->trim();
    from_cache = cache->counts().hits;
    cache_misses = cache->counts().misses;
  }

  temp.write(bytes_of(ARCHIVE_TAG));
  for (std::size_t i = 0; i < scan.files.size(); ++i) {
    write_u32_be(temp, scan.files[i].archive_path.size());
    temp.write(bytes_of(scan.files[i].archive_path));
    write_u32_be(temp, results[i].stream.size());
    temp.write(results[i].stream);
    temp.write(bytes_of(as_string_view(results[i].digest)));
    results[i] = {};  // the written stream is no longer needed
  }
  temp.write(bytes_of(ARCHIVE_TAG));
  temp.write(bytes_of(launch_path));
  return {scan.files.size(), total_bytes, check_written(temp, scan, launch_path, settings.jobs), from_cache,
          scan.files_left_out, scan.folders_left_out, cache.has_value(), cache_misses};
}

}  // namespace

PackSummary write_archive(const TreeScan& scan, const PackSettings& settings, const fs::path& output) {
  // Fail now rather than after minutes of compression.
  check_output_path(output);
  check_outside_folder(output, scan.root, "archive");
  const std::string launch_path = check_scan(scan, settings, output);

  TempFile temp(output);
  PackSummary summary = write_records(temp, scan, settings, launch_path);
  temp.commit();
  return summary;
}

PackSummary write_archive_into(TempFile& temp, const TreeScan& scan, const PackSettings& settings,
                               const fs::path& output) {
  const std::string launch_path = check_scan(scan, settings, output);
  return write_records(temp, scan, settings, launch_path);
}

}  // namespace corvanta::pack
