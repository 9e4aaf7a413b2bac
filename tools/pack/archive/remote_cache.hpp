// The second tier of the stream cache: entries on a store that build
// machines share (remote_store.hpp), behind the local cache.
//
// An entry holds its name (which names its key, cache_entry_name()), the
// stream's length, a tag and the stream:
//   "CVPREMT1"  8 bytes
//   name length (u32, little-endian), the name
//   stream length (u64, little-endian)
//   tag: HMAC-SHA256 under the team's key of all the bytes above and the stream
//   the stream
// An entry whose tag does not verify under this packer's key is a miss:
// whoever may write the store but lacks the key can plant nothing that is
// used. A verified stream is still decoded and compared with the file
// before use, as a local one is (archive_writer.cpp).
//
// Faults of the store never fail a pack: the first one (unreachable, a time
// limit, an error status, bytes that are no answer) is told in one warning
// naming the store without credentials, and the store is not asked again
// in this pack, so a store that does not answer costs one time limit.
// Writes go to threads of their own; finish() waits for them at most one
// request's time limit.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "compression_cache.hpp"
#include "remote_store.hpp"

namespace corvanta::pack {

// What packing needs to use a store.
struct RemoteCacheSettings {
  StoreUrl url;
  std::vector<std::uint8_t> key;  // the team's key the tags are made with
  bool read_only = false;         // look up, never write
  StoreLimits limits;
  StoreTrust trust;
};

// The entry's bytes for `stream` under `key`, and the stream an entry holds
// when its header names `key` and its tag verifies.
std::vector<std::uint8_t> remote_entry(const CacheKey& key, std::span<const std::uint8_t> stream,
                                       std::span<const std::uint8_t> team_key);
std::optional<std::vector<std::uint8_t>> stream_of_entry(const CacheKey& key, std::span<const std::uint8_t> entry,
                                                         std::span<const std::uint8_t> team_key);

class RemoteCache {
 public:
  using Warn = std::function<void(const std::string&)>;
  RemoteCache(RemoteCacheSettings settings, std::unique_ptr<RemoteStore> store, Warn warn);
  ~RemoteCache();  // finish(), if it was not called
  RemoteCache(const RemoteCache&) = delete;
  RemoteCache& operator=(const RemoteCache&) = delete;

  // The stream of the entry for `key`, when the store has one whose tag
  // verifies. The caller compares what it decodes to and reports a failed
  // comparison with rejected().
  std::optional<std::vector<std::uint8_t>> load(const CacheKey& key, std::uint64_t max_stream_bytes);
  void rejected(const CacheKey& key);

  // Queues the stream for writing (not in the read-only mode).
  void store(const CacheKey& key, std::span<const std::uint8_t> stream);

  // Waits for the queued writes at most one request's time limit, then
  // ends those left.
  void finish();

  struct Counts {
    std::size_t hits = 0, misses = 0, rejected = 0, stored = 0;
  };
  Counts counts() const;

 private:
  struct Write {
    CacheKey key;
    std::vector<std::uint8_t> entry;
    bool check_first;  // HEAD first: another packer may have put it meanwhile
  };
  bool usable() const;
  void fault(const std::string& during, const StoreFault& fault);
  void write_queued();

  RemoteCacheSettings settings_;
  std::unique_ptr<RemoteStore> store_;
  Warn warn_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Write> queue_;
  std::uint64_t queued_bytes_ = 0;
  std::size_t writing_ = 0;
  bool off_ = false;       // after the first fault
  bool stopping_ = false;  // finish() was called
  std::set<std::string> seen_bad_;  // names whose entry failed its tag or comparison
  std::vector<std::thread> writers_;
  Counts counts_;
};

}  // namespace corvanta::pack
