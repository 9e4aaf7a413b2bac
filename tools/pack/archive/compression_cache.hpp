// Compressed streams kept between runs of the packer, so that packing a tree
// again compresses only the files whose content changed.
//
// One file per stream in the cache folder (`$XDG_CACHE_HOME/corvanta`, else
// `~/.cache/corvanta`, or --cache DIR), named by what the stream depends on:
// the content's MD5 and size, the quality, the window, the encoder's
// version and the size of the parts the stream was cut into
// (part_compressor.hpp). The folder only ever saves time: deleting it, whole or in part,
// is always safe, and it is trimmed to a size cap (least recently used
// entries first) after each run.
//
// Why MD5 and size are enough as a key: a stream is taken from the cache
// only after it has been decoded and found equal, byte for byte, to the file
// as read in the same run. Two contents that share a digest (MD5 collisions
// can be made on purpose) therefore cost a recompression, never a wrong
// stream; the key only has to make a wrong guess rare, not impossible.
// A damaged, truncated or foreign entry fails the same comparison.
//
// That every stream shipped decodes to its file is what the comparison
// guarantees; that the archive is the same bytes as without the cache needs
// more, since other streams decode to the same content. Entries carry a
// keyed digest under a secret of the folder's (compression_cache.cpp), so
// only streams this user's packers stored are taken. A folder that another
// user may write to is not used at all.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "md5.hpp"

namespace corvanta::pack {

struct CacheKey {
  Md5Text content_md5{};
  std::uint64_t size = 0;
  int quality = 0;
  int window = 0;
  std::uint32_t encoder_version = 0;  // BrotliEncoderVersion()
  // The part size the stream was compressed with; 0 for a stream of one
  // part, which is the same for every part size the file fits in.
  std::uint64_t part_size = 0;
  bool operator==(const CacheKey&) const = default;
};

// The entry's file name: "<md5>-<size>-q<Q>-w<W>-v<version>-p<part size>.stream".
std::string cache_entry_name(const CacheKey& key);

// `$XDG_CACHE_HOME/corvanta` when that is an absolute path, else
// `$HOME/.cache/corvanta`; empty when neither can be had.
std::filesystem::path default_cache_folder();

// Safe to use from several threads at once, and from several packers at
// once on one folder: an entry appears by rename, whole, or not at all.
class CompressionCache {
 public:
  using Warn = std::function<void(const std::string&)>;
  // The secret the entries' tags are made with (compression_cache.cpp).
  using Secret = std::array<std::uint8_t, 32>;

  // The folder is looked at, and made when missing, at the first load or
  // store. `warn` hears at most one warning per cache: why entries cannot be
  // stored, or why the folder is not used at all (another user may write to
  // it; it cannot be made); the run goes on without.
  CompressionCache(std::filesystem::path folder, std::uint64_t cap, Warn warn);

  // The stream stored for `key`, when an entry whose header names exactly
  // `key` is there and whose tag shows it was stored here under this
  // folder's key. Not decoded here: the caller compares what it decodes to
  // before use, and reports a failed comparison with rejected().
  std::optional<std::vector<std::uint8_t>> load(const CacheKey& key, std::uint64_t max_stream_bytes);

  // The entry that load() gave for `key` does not decode to the content.
  void rejected(const CacheKey& key);

  // Stores `stream` for `key`: written to a temporary in the folder, then
  // renamed over the entry's name. A failure warns (once) and turns storing
  // off for the rest of the run; nothing else comes of it.
  void store(const CacheKey& key, std::span<const std::uint8_t> stream);

  // Removes the least recently used entries
  // (a hit renews an entry's time) until the folder holds at most the cap,
  // and temporaries of runs that ended more than an hour ago. Only files
  // named as entries or temporaries are ever removed.
  void trim();

  const std::filesystem::path& folder() const { return folder_; }

  struct Counts {
    std::size_t hits = 0, misses = 0, rejected = 0, stored = 0, evicted = 0;
  };
  Counts counts() const;

 private:
  void warn_once(const std::string& text);
  // Opens the folder at the first call; whether entries may be used.
  bool usable();
  // Makes or checks the folder and takes its key; the problem, if any.
  std::optional<std::string> open_folder();

  std::filesystem::path folder_;
  std::uint64_t cap_;
  Warn warn_;
  mutable std::mutex mutex_;
  bool warned_ = false;
  bool can_store_ = true;
  bool opened_ = false;
  std::optional<Secret> secret_;
  Counts counts_;
};

}  // namespace corvanta::pack
