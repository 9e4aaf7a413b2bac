#include "remote_cache.hpp"

#include <algorithm>

#include "byte_order.hpp"
#include "hmac_sha256.hpp"

namespace corvanta::pack {

namespace {

constexpr char MAGIC[8] = {'C', 'V', 'P', 'R', 'E', 'M', 'T', '1'};
constexpr std::size_t TAG_BYTES = 32;
// Writes waiting beyond this many bytes are dropped: the pack's memory
// stays bounded whatever the store's speed.
constexpr std::uint64_t MAX_QUEUED_BYTES = std::uint64_t{256} << 20;
constexpr unsigned WRITERS = 2;

std::vector<std::uint8_t> header_of(const std::string& name, std::uint64_t stream_bytes) {
  std::vector<std::uint8_t> header(MAGIC, MAGIC + sizeof MAGIC);
  append_le(header, static_cast<std::uint32_t>(name.size()), 4);
  header.insert(header.end(), name.begin(), name.end());
  append_le(header, stream_bytes, 8);
  return header;
}

Sha256Digest tag_of(std::span<const std::uint8_t> team_key, std::span<const std::uint8_t> header,
                    std::span<const std::uint8_t> stream) {
  HmacSha256 mac(team_key);
  mac.update(header);
  mac.update(stream);
  return mac.finish();
}

}  // namespace

std::vector<std::uint8_t> remote_entry(const CacheKey& key, std::span<const std::uint8_t> stream,
                                       std::span<const std::uint8_t> team_key) {
  std::vector<std::uint8_t> entry = header_of(cache_entry_name(key), stream.size());
  const Sha256Digest tag = tag_of(team_key, entry, stream);
  entry.insert(entry.end(), tag.begin(), tag.end());
  entry.insert(entry.end(), stream.begin(), stream.end());
  return entry;
}

std::optional<std::vector<std::uint8_t>> stream_of_entry(const CacheKey& key, std::span<const std::uint8_t> entry,
                                                         std::span<const std::uint8_t> team_key) {
  const std::string name = cache_entry_name(key);
  const std::size_t header_bytes = sizeof MAGIC + 4 + name.size() + 8;
  if (entry.size() < header_bytes + TAG_BYTES) return std::nullopt;
  const std::uint64_t stream_bytes = entry.size() - header_bytes - TAG_BYTES;
  const std::vector<std::uint8_t> expected = header_of(name, stream_bytes);
  if (!std::equal(expected.begin(), expected.end(), entry.begin())) return std::nullopt;
  Sha256Digest tag;
  std::copy_n(entry.begin() + static_cast<std::ptrdiff_t>(header_bytes), TAG_BYTES, tag.begin());
  const std::span<const std::uint8_t> stream = entry.subspan(header_bytes + TAG_BYTES);
  if (!same_digest(tag, tag_of(team_key, expected, stream))) return std::nullopt;
  return std::vector<std::uint8_t>(stream.begin(), stream.end());
}

RemoteCache::RemoteCache(RemoteCacheSettings settings, std::unique_ptr<RemoteStore> store, Warn warn)
    : settings_(std::move(settings)), store_(std::move(store)), warn_(std::move(warn)) {
  if (settings_.url.has_credentials() && !settings_.url.tls() && warn_)
    warn_("remote cache " + settings_.url.shown() + ": its credentials travel without TLS, readable on the way");
  if (!settings_.read_only)
    for (unsigned i = 0; i < WRITERS; ++i) writers_.emplace_back([this] { write_queued(); });
}

RemoteCache::~RemoteCache() { finish(); }

bool RemoteCache::usable() const {
  std::lock_guard lock(mutex_);
  return !off_;
}

void RemoteCache::fault(const std::string& during, const StoreFault& fault) {
  {
    std::lock_guard lock(mutex_);
    if (off_) return;  // the store was given up already: its requests end in faults
    off_ = true;
    queue_.clear();
    queued_bytes_ = 0;
  }
  changed_.notify_all();
  store_->cancel();
  if (warn_)
    warn_("remote cache " + settings_.url.shown() + ": " + during + ": " + fault.what() +
          "; packing goes on without it");
}

std::optional<std::vector<std::uint8_t>> RemoteCache::load(const CacheKey& key, std::uint64_t max_stream_bytes) {
  auto miss = [&](bool bad) -> std::optional<std::vector<std::uint8_t>> {
    std::lock_guard lock(mutex_);
    ++counts_.misses;
    if (bad) seen_bad_.insert(cache_entry_name(key));
    return std::nullopt;
  };
  if (!usable()) return miss(false);
  const std::string name = cache_entry_name(key);
  std::optional<std::vector<std::uint8_t>> entry;
  try {
    entry = store_->get(name, max_stream_bytes + sizeof MAGIC + 4 + name.size() + 8 + TAG_BYTES);
  } catch (const StoreFault& error) {
    fault("reading", error);
    return miss(false);
  }
  if (!entry) return miss(false);
  std::optional<std::vector<std::uint8_t>> stream = stream_of_entry(key, *entry, settings_.key);
  if (!stream) return miss(true);
  std::lock_guard lock(mutex_);
  ++counts_.hits;
  return stream;
}

void RemoteCache::rejected(const CacheKey& key) {
  std::lock_guard lock(mutex_);
  --counts_.hits;
  ++counts_.rejected;
  seen_bad_.insert(cache_entry_name(key));
}

void RemoteCache::store(const CacheKey& key, std::span<const std::uint8_t> stream) {
  if (settings_.read_only) return;
  std::vector<std::uint8_t> entry = remote_entry(key, stream, settings_.key);
  {
    std::lock_guard lock(mutex_);
    if (off_ || stopping_ || queued_bytes_ + entry.size() > MAX_QUEUED_BYTES) return;
    queued_bytes_ += entry.size();
    const bool check_first = !seen_bad_.contains(cache_entry_name(key));
    queue_.push_back({key, std::move(entry), check_first});
  }
  changed_.notify_one();
}

void RemoteCache::write_queued() {
  for (;;) {
    Write write;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !queue_.empty() || stopping_ || off_; });
      if (queue_.empty()) return;
      write = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= write.entry.size();
      ++writing_;
    }
    const std::string name = cache_entry_name(write.key);
    bool stored = false;
    try {
      if (!write.check_first || !store_->has(name)) {
        store_->put(name, write.entry);
        stored = true;
      }
    } catch (const StoreFault& error) {
      fault("writing", error);
    }
    {
      std::lock_guard lock(mutex_);
      --writing_;
      if (stored) ++counts_.stored;
    }
    changed_.notify_all();
  }
}

void RemoteCache::finish() {
  bool given_up = false;
  {
    std::unique_lock lock(mutex_);
    if (writers_.empty()) return;
    stopping_ = true;
    changed_.notify_all();
    // What is left after one request's time limit is given up: the archive
    // is not held back for a slow store.
    if (!changed_.wait_for(lock, settings_.limits.request, [&] { return (queue_.empty() && writing_ == 0) || off_; })) {
      given_up = true;
      off_ = true;
      queue_.clear();
      queued_bytes_ = 0;
    }
  }
  changed_.notify_all();
  if (given_up) {
    store_->cancel();
    if (warn_)
      warn_("remote cache " + settings_.url.shown() + ": writing: not done within the time limit of " +
            std::to_string(settings_.limits.request.count()) + " ms; packing goes on without it");
  }
  for (std::thread& writer : writers_) writer.join();
  writers_.clear();
}

RemoteCache::Counts RemoteCache::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

}  // namespace corvanta::pack
