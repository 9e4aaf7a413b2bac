#include "compression_cache.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <random>
#include <utility>

#include "byte_order.hpp"
#include "platform.hpp"
#include "signal_cleanup.hpp"

namespace corvanta::pack {

namespace fs = std::filesystem;

namespace {

// An entry: this header, its tag, then the stream. The header repeats the
// key, so an entry copied or renamed under another key's name is not taken
// for it.
//   "CVPSTRM2"  8 bytes
//   content MD5 32 hex digits
//   size, quality, window, encoder version, part size, stream length:
//   little-endian u64, u32, u32, u32, u64, u64
//   tag: HMAC-MD5 of the header and the stream under the folder's key
//
// The tag is what keeps an archive the same bytes as one packed without the
// cache. The decode-and-compare in the writer proves only that a stream
// gives the file's content, and another stream can give it too (another
// quality, another encoder, one planted to make two builds differ); only a
// stream this tool made under this key would be the same bytes. So each
// entry carries a keyed digest under a secret that only the packers of
// this user know, kept in the folder (KEY_NAME, mode 0600), and an entry
// whose tag does not match is not used. HMAC rests on MD5 as a keyed
// function, not on its resistance to collisions, which is what is broken;
// making a tag without the key stays out of reach. Compressing again to
// compare would cost what the cache saves.
constexpr char MAGIC[8] = {'C', 'V', 'P', 'S', 'T', 'R', 'M', '2'};
constexpr std::size_t TAG_BYTES = 16;
constexpr std::size_t HEADER_BYTES = 8 + 32 + 8 + 4 + 4 + 4 + 8 + 8;
constexpr std::size_t KEY_BYTES = 32;
constexpr const char* KEY_NAME = "entries.key";

constexpr const char* ENTRY_SUFFIX = ".stream";
constexpr const char* TEMP_PREFIX = "tmp-";
constexpr const char* TEMP_SUFFIX = ".partial";

std::vector<std::uint8_t> header_of(const CacheKey& key, std::uint64_t stream_bytes) {
  std::vector<std::uint8_t> header;
  header.reserve(HEADER_BYTES);
  for (char c : MAGIC) header.push_back(static_cast<std::uint8_t>(c));
  for (char c : key.content_md5) header.push_back(static_cast<std::uint8_t>(c));
  append_le(header, key.size, 8);
  append_le(header, static_cast<std::uint32_t>(key.quality), 4);
  append_le(header, static_cast<std::uint32_t>(key.window), 4);
  append_le(header, key.encoder_version, 4);
  append_le(header, key.part_size, 8);
  append_le(header, stream_bytes, 8);
  return header;
}

// HMAC-MD5 (RFC 2104) of the header and the stream.
std::array<std::uint8_t, TAG_BYTES> tag_of(const CompressionCache::Secret& secret,
                                           std::span<const std::uint8_t> header, std::span<const std::uint8_t> stream) {
  std::uint8_t inner_pad[64] = {}, outer_pad[64] = {};
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint8_t k = i < secret.size() ? secret[i] : 0;
    inner_pad[i] = k ^ 0x36;
    outer_pad[i] = k ^ 0x5c;
  }
  Md5 inner;
  inner.update(inner_pad);
  inner.update(header);
  inner.update(stream);
  const std::array<std::uint8_t, 16> inner_digest = inner.finish();
  Md5 outer;
  outer.update(outer_pad);
  outer.update(inner_digest);
  return outer.finish();
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Takes `prefix` and then one or more decimal digits from the front of `text`.
bool take_number(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  text.remove_prefix(digits);
  return digits > 0;
}

// Only files of these names are ever removed from the folder: a folder given
// by mistake (--cache ~) loses nothing of its own. An entry's name is
// exactly as cache_entry_name() makes it (or was before it named the part
// size, so that entries of older packers are trimmed too).
bool is_entry_name(std::string_view name) {
  if (name.size() < 32 || !std::all_of(name.begin(), name.begin() + 32, is_hex_digit)) return false;
  name.remove_prefix(32);
  return take_number(name, "-") && take_number(name, "-q") && take_number(name, "-w") && take_number(name, "-v") &&
         (!name.starts_with("-p") || take_number(name, "-p")) && name == ENTRY_SUFFIX;
}

bool is_temp_name(const std::string& name) { return name.starts_with(TEMP_PREFIX) && name.ends_with(TEMP_SUFFIX); }

bool read_all(int fd, std::uint8_t* data, std::size_t size) {
  int error = 0;
  while (size > 0) {
    long long got = platform::read_some(fd, data, size, error);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// The folder's key, when a regular file of KEY_BYTES bytes that only this
// user may change is there; else the problem, or ENOENT in `error` when
// there is none.
std::optional<CompressionCache::Secret> read_secret(const fs::path& file, std::string& problem, int& error) {
  platform::Descriptor fd(platform::open_for_reading(file, error));
  if (fd.get() < 0) {
    if (error != ENOENT) problem = "cannot read its key " + platform::utf8_of(file) + ": " + platform::error_text(error);
    return std::nullopt;
  }
  std::optional<platform::Status> status = platform::status_of(fd.get(), error);
  CompressionCache::Secret secret;
  if (!status || status->kind != platform::Kind::regular || status->identity.size != KEY_BYTES ||
      !read_all(fd.get(), secret.data(), secret.size())) {
    problem = "its key " + platform::utf8_of(file) + " is not a file of " + std::to_string(KEY_BYTES) +
              " bytes (deleting the folder is safe)";
    return std::nullopt;
  }
  if (std::optional<std::string> why = platform::open_to_others(file)) {
    problem = "its key " + platform::utf8_of(file) + " " + *why;
    return std::nullopt;
  }
  return secret;
}

// A new temporary beside the entries: "tmp-XXXXXX.partial", removed by a
// cleanup signal until `armed` is disarmed.
int make_temporary(const fs::path& folder, fs::path& made, int& error, cleanup::ArmedTemporary& armed) {
  static constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = TEMP_PREFIX;
    for (int i = 0; i < 6; ++i) name += LETTERS[random() % (sizeof LETTERS - 1)];
    name += TEMP_SUFFIX;
    made = folder / name;
    int fd = armed.create(made, error);
    if (fd >= 0 || error != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

std::string cache_entry_name(const CacheKey& key) {
  return std::string(as_string_view(key.content_md5)) + "-" + std::to_string(key.size) + "-q" +
         std::to_string(key.quality) + "-w" + std::to_string(key.window) + "-v" +
         std::to_string(key.encoder_version) + "-p" + std::to_string(key.part_size) + ENTRY_SUFFIX;
}

fs::path default_cache_folder() { return platform::user_cache_folder(); }

CompressionCache::CompressionCache(fs::path folder, std::uint64_t cap, Warn warn)
    : folder_(std::move(folder)), cap_(cap), warn_(std::move(warn)) {}

bool CompressionCache::usable() {
  std::lock_guard lock(mutex_);
  if (!opened_) {
    opened_ = true;
    if (std::optional<std::string> problem = open_folder()) {
      can_store_ = false;
      warned_ = true;
      if (warn_) warn_("cache " + platform::utf8_of(folder_) + ": " + *problem + "; packing goes on without it");
    }
  }
  return secret_.has_value();
}

std::optional<std::string> CompressionCache::open_folder() {
  // Every call here takes an error code: a folder that cannot even be
  // looked at (below one the user may not enter) is a warning too.
  std::error_code error, ignored;
  if (!fs::exists(folder_, ignored)) {
    // The folder itself is made for this user alone, whatever the umask.
    if (folder_.has_parent_path()) fs::create_directories(folder_.parent_path(), error);
    if (!error && fs::create_directory(folder_, error))
      fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace, error);
  }
  if (error || !fs::is_directory(folder_, ignored))
    return "cannot be made (" + (error ? error.message() : std::string("not a folder")) + ")";
  // A folder another user may write to is one where streams can be planted
  // and this user's key swapped: neither read nor written.
  if (std::optional<std::string> why = platform::open_to_others(folder_))
    return "not used, since it " + *why + " and another user could plant streams in it";

  const fs::path key_file = folder_ / KEY_NAME;
  std::string problem;
  int key_error = 0;
  secret_ = read_secret(key_file, problem, key_error);
  if (!secret_ && key_error == ENOENT) {
    // A new key, written whole beside its place and moved there only when
    // no other packer's is there first (that one is then taken).
    Secret secret;
    std::random_device random;  // the system's random source
    for (std::uint8_t& byte : secret) byte = static_cast<std::uint8_t>(random());
    fs::path temp;
    int make_error = 0;
    cleanup::ArmedTemporary armed;
    platform::Descriptor fd(make_temporary(folder_, temp, make_error, armed));
    if (fd.get() < 0)
      return "cannot store compressed streams (making its key: " + platform::error_text(make_error) + ")";
    platform::set_mode(fd.get(), 0600);
    bool written = platform::write_all(fd.get(), secret.data(), secret.size(), make_error);
    platform::close(fd.release());
    if (written && platform::move_to_new(temp, key_file, make_error)) {
      secret_ = secret;
    } else {
      int ignored_error = 0;
      platform::remove_file(temp, ignored_error);
      if (written && make_error != EEXIST)
        return "cannot store compressed streams (making its key: " + platform::error_text(make_error) + ")";
      if (!written)
        return "cannot store compressed streams (writing its key: " + platform::error_text(make_error) + ")";
      secret_ = read_secret(key_file, problem, key_error);
    }
  }
  if (!secret_) return problem;

  // Marks the folder for backup tools (see bford.net/cachedir).
  fs::path tag = folder_ / "CACHEDIR.TAG";
  if (!fs::exists(tag, ignored)) {
    int tag_error = 0;
    platform::Descriptor tag_fd(platform::create_new(tag, tag_error));
    static constexpr char TAG[] =
        "Signature: 8a477f597d28d172789f06886806bc55\n"
        "# Compressed streams kept by corvanta-pack; deleting this folder is safe.\n";
    if (tag_fd.get() >= 0) {
      platform::set_mode(tag_fd.get(), 0644);
      platform::write_all(tag_fd.get(), TAG, sizeof TAG - 1, tag_error);
    }
  }
  return std::nullopt;
}

void CompressionCache::warn_once(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    can_store_ = false;
    if (warned_) return;
    warned_ = true;
  }
  if (warn_) warn_(text);
}

std::optional<std::vector<std::uint8_t>> CompressionCache::load(const CacheKey& key,
                                                                std::uint64_t max_stream_bytes) {
  auto miss = [&]() -> std::optional<std::vector<std::uint8_t>> {
    std::lock_guard lock(mutex_);
    ++counts_.misses;
    return std::nullopt;
  };
  if (!usable()) return miss();
  int error = 0;
  platform::Descriptor fd(platform::open_for_reading(folder_ / cache_entry_name(key), error));
  if (fd.get() < 0) return miss();
  std::optional<platform::Status> status = platform::status_of(fd.get(), error);
  if (!status || status->kind != platform::Kind::regular) return miss();
  const std::uint64_t length = status->identity.size;
  if (length < HEADER_BYTES + TAG_BYTES || length - HEADER_BYTES - TAG_BYTES > max_stream_bytes) return miss();
  std::uint8_t header[HEADER_BYTES];
  std::array<std::uint8_t, TAG_BYTES> tag;
  if (!read_all(fd.get(), header, HEADER_BYTES) || !read_all(fd.get(), tag.data(), tag.size())) return miss();
  const std::uint64_t stream_bytes = length - HEADER_BYTES - TAG_BYTES;
  std::vector<std::uint8_t> expected = header_of(key, stream_bytes);
  if (!std::equal(expected.begin(), expected.end(), header)) return miss();
  std::vector<std::uint8_t> stream(stream_bytes);
  if (!read_all(fd.get(), stream.data(), stream.size())) return miss();
  // Not made here under this folder's key: planted, or from another cache.
  if (tag != tag_of(*secret_, expected, stream)) return miss();
  // Renews the entry for trim(); a cache one may only read is used as it is.
  platform::touch(fd.get());
  std::lock_guard lock(mutex_);
  ++counts_.hits;
  return stream;
}

void CompressionCache::rejected(const CacheKey&) {
  std::lock_guard lock(mutex_);
  --counts_.hits;
  ++counts_.rejected;
}

void CompressionCache::store(const CacheKey& key, std::span<const std::uint8_t> stream) {
  if (!usable()) return;
  {
    std::lock_guard lock(mutex_);
    if (!can_store_) return;
  }
  auto fail = [&](const char* what, int error, const fs::path& temp) {
    int ignored = 0;
    if (!temp.empty()) platform::remove_file(temp, ignored);
    warn_once("cache " + platform::utf8_of(folder_) + ": cannot store compressed streams (" + what + ": " +
              platform::error_text(error) + "); packing goes on without storing them");
  };
  fs::path temp;
  int error = 0;
  cleanup::ArmedTemporary armed;
  platform::Descriptor fd(make_temporary(folder_, temp, error, armed));
  if (fd.get() < 0) return fail("making a file", error, {});
  std::vector<std::uint8_t> header = header_of(key, stream.size());
  const std::array<std::uint8_t, TAG_BYTES> tag = tag_of(*secret_, header, stream);
  // No fsync: after a crash an entry may be short or empty, which load()
  // refuses by its length or its tag.
  if (!platform::write_all(fd.get(), header.data(), header.size(), error) ||
      !platform::write_all(fd.get(), tag.data(), tag.size(), error) ||
      !platform::write_all(fd.get(), stream.data(), stream.size(), error))
    return fail("writing", error, temp);
  platform::set_mode(fd.get(), 0644);
  // Closed first: Windows renames no file that is open.
  platform::close(fd.release());
  if (!platform::replace_file(temp, folder_ / cache_entry_name(key), error)) return fail("renaming", error, temp);
  std::lock_guard lock(mutex_);
  ++counts_.stored;
}

void CompressionCache::trim() {
  struct Entry {
    fs::path path;
    std::uint64_t bytes;
    std::int64_t mtime_ns;
  };
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  const auto now = std::chrono::system_clock::now();
  std::error_code error;
  for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
    const std::string name = platform::utf8_of(it->path().filename());
    const bool entry = is_entry_name(name);
    if (!entry && !is_temp_name(name)) continue;
    int status_error = 0;
    std::optional<platform::Status> status = platform::status_of(it->path(), status_error);
    if (!status || status->kind != platform::Kind::regular) continue;
    const std::int64_t mtime_ns = status->identity.mtime_ns;
    if (!entry) {
      // Another packer's temporary is renamed within moments of being
      // made; one an hour old was left by a run that was killed.
      const auto age = now.time_since_epoch() - std::chrono::nanoseconds(mtime_ns);
      if (age > std::chrono::hours(1)) platform::remove_file(it->path(), status_error);
      continue;
    }
    entries.push_back({it->path(), status->identity.size, mtime_ns});
    total += status->identity.size;
  }
  if (total <= cap_) return;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns : a.path < b.path;
  });
  std::size_t evicted = 0;
  for (const Entry& entry : entries) {
    if (total <= cap_) break;
    // Removing an entry another packer is reading is harmless: it has the
    // file open, or finds it gone and compresses.
    if (int error = 0; platform::remove_file(entry.path, error) || error == ENOENT) {
      total -= entry.bytes;
      ++evicted;
    }
  }
  std::lock_guard lock(mutex_);
  counts_.evicted += evicted;
}

CompressionCache::Counts CompressionCache::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

}  // namespace corvanta::pack
