// A cache entry, from any bytes, checked against a file's content as the
// packer checks one before it ships the stream: CompressionCache::load, then
// decodes_to_file. The entry is used only when its stream decodes, by the
// Brotli library driven directly, to exactly the content (nothing more,
// nothing after its end), and then always; load gives a stream only for an
// entry whose header names the key and whose tag is the folder's, and gives
// that entry's stream.
//
// The input: a byte of flags, two of the content's length, the content, and
// the rest as the entry or, with the flag "wrap", as the stream of an entry
// made with the folder's key (the header and tag computed here, apart from
// the cache's code); other flags take the content from the stream itself
// and then change one byte of it, spoil the tag, or name another size in
// the header. The folder and the file live in a temporary folder of the
// process's own, in memory when /dev/shm is there.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive_writer.hpp"
#include "byte_order.hpp"
#include "compression_cache.hpp"
#include "md5.hpp"
#include "reference.hpp"
#include "tree_scan.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvanta;
using namespace corvanta::pack;
using Bytes = std::vector<std::uint8_t>;

enum Flags : std::uint8_t { WRAP = 1, CONTENT_FROM_STREAM = 2, CHANGE_CONTENT = 4, SPOIL_TAG = 8, OTHER_SIZE = 16 };

constexpr std::size_t HEADER_BYTES = 76, TAG_BYTES = 16;

struct Folder {
  fs::path root, cache, file;
  CompressionCache::Secret secret;
  Folder() {
    std::string pattern = (fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string()) +
                          "/corvanta-cache-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) fuzz::fail("no temporary folder");
    root = pattern;
    cache = root / "cache";
    file = root / "file.bin";
    fs::create_directory(cache);
    fs::permissions(cache, fs::perms::owner_all, fs::perm_options::replace);
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(7 * i + 1);
    write(cache / "entries.key", secret, 0600);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  static void write(const fs::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) fuzz::fail("cannot write");
    ::close(fd);
  }
};

// The entry's header by the layout the cache documents.
Bytes header_for(const CacheKey& key, std::uint64_t stream_bytes) {
  Bytes out = {'C', 'V', 'P', 'S', 'T', 'R', 'M', '2'};
  out.insert(out.end(), key.content_md5.begin(), key.content_md5.end());
  for (auto [value, width] : {std::pair<std::uint64_t, int>{key.size, 8}, {std::uint64_t(key.quality), 4},
                              {std::uint64_t(key.window), 4}, {key.encoder_version, 4}, {key.part_size, 8},
                              {stream_bytes, 8}})
    append_le(out, value, width);
  return out;
}

// HMAC-MD5 of the header and the stream under the folder's secret.
std::array<std::uint8_t, 16> hmac(const CompressionCache::Secret& secret, std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 64> inner{}, outer{};
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint8_t k = i < secret.size() ? secret[i] : 0;
    inner[i] = k ^ 0x36;
    outer[i] = k ^ 0x5c;
  }
  Md5 first;
  first.update(inner);
  first.update(message);
  const std::array<std::uint8_t, 16> digest = first.finish();
  Md5 second;
  second.update(outer);
  second.update(digest);
  return second.finish();
}

// What the library makes of the whole stream, at most `cap` bytes; nothing
// for a stream that is corrupt, cut short, longer or has bytes after its end.
std::optional<Bytes> library_decode(std::span<const std::uint8_t> stream, std::size_t cap) {
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  Bytes out(cap + 1);
  const std::uint8_t* next_in = stream.data();
  std::size_t available_in = stream.size(), available_out = out.size();
  std::uint8_t* next_out = out.data();
  const BrotliDecoderResult result =
      BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
  BrotliDecoderDestroyInstance(decoder);
  const std::size_t produced = out.size() - available_out;
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || produced > cap) return std::nullopt;
  out.resize(produced);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Folder folder;
  static CompressionCache cache(folder.cache, std::uint64_t{1} << 30, [](const std::string& warning) {
    std::fprintf(stderr, "cache warning: %s\n", warning.c_str());
    fuzz::fail("the cache folder was not usable");
  });
  if (size < 3) return 0;
  const std::uint8_t flags = data[0];
  std::size_t length = std::min<std::size_t>(data[1] | data[2] << 8, size - 3);
  Bytes content(data + 3, data + 3 + length);
  const std::span<const std::uint8_t> rest(data + 3 + length, size - 3 - length);

  const std::span<const std::uint8_t> stream_part = rest;
  if (flags & CONTENT_FROM_STREAM) {
    if (std::optional<Bytes> decoded = library_decode(stream_part, 1 << 16)) content = *decoded;
  }
  if ((flags & CHANGE_CONTENT) && !content.empty()) content.back() ^= 1;
  Folder::write(folder.file, content, 0644);
  const SourceFile file{".\\file.bin", folder.file, identity_of(folder.file)};
  const CacheKey key{md5_hex(content), content.size(), 5, 22, BrotliEncoderVersion(), 0};

  Bytes entry;
  if (flags & WRAP) {
    Bytes header = header_for(key, stream_part.size());
    Bytes message = header;
    message.insert(message.end(), stream_part.begin(), stream_part.end());
    std::array<std::uint8_t, 16> tag = hmac(folder.secret, message);
    if (flags & SPOIL_TAG) tag[data[1] % 16] ^= 0x80;
    if (flags & OTHER_SIZE) store_le(header, 40, key.size + 1, 8);
    entry = header;
    entry.insert(entry.end(), tag.begin(), tag.end());
    entry.insert(entry.end(), stream_part.begin(), stream_part.end());
  } else {
    entry.assign(rest.begin(), rest.end());
  }
  const fs::path entry_path = folder.cache / cache_entry_name(key);
  Folder::write(entry_path, entry, 0644);

  // The cache's verdict, then the writer's, as compress_file reaches them.
  std::optional<Bytes> loaded = cache.load(key, UINT32_MAX);
  bool used = false;
  if (loaded) {
    const int fd = ::open(folder.file.c_str(), O_RDONLY);
    std::atomic<bool> cancelled{false};
    used = decodes_to_file(*loaded, fd, file, key.content_md5, cancelled).matches;
    ::close(fd);
  }
  fs::remove(entry_path);

  // The reference's verdicts.
  std::optional<Bytes> stored;
  if (entry.size() >= HEADER_BYTES + TAG_BYTES) {
    const std::span<const std::uint8_t> all(entry);
    const Bytes header(entry.begin(), entry.begin() + HEADER_BYTES);
    Bytes message = header;
    message.insert(message.end(), entry.begin() + HEADER_BYTES + TAG_BYTES, entry.end());
    const std::array<std::uint8_t, 16> tag = hmac(folder.secret, message);
    if (header == header_for(key, entry.size() - HEADER_BYTES - TAG_BYTES) &&
        std::ranges::equal(all.subspan(HEADER_BYTES, TAG_BYTES), tag))
      stored.emplace(entry.begin() + HEADER_BYTES + TAG_BYTES, entry.end());
  }
  fuzz::check(loaded.has_value() == stored.has_value(), "load took an entry the reference refuses, or refused one it takes");
  if (loaded) fuzz::check(*loaded == *stored, "load gave another stream than the entry's");
  const bool decodes = stored && library_decode(*stored, content.size()) == content;
  fuzz::check(!used || decodes, "an entry was used whose stream does not decode to the content");
  fuzz::check(used || !decodes, "an entry whose stream decodes to the content was not used");
  return 0;
}
