// The native reference: the same per-file work as the launcher, done the
// cheapest way the libraries allow, on the same archive. Its times are the
// limits the launcher is measured against.
//
//   reference update ARCHIVE DIR [--wipe] [--whole]
//
// Brings DIR up to date with ARCHIVE: a file whose MD5 matches is only read
// and hashed (OpenSSL); a missing or different one is decoded from memory
// (libbrotlidec) and written. --wipe removes DIR first. Into an empty DIR
// this is the first-run limit; over a current DIR, the current-run limit.
// --whole decodes each file whole into memory before opening it, as the
// launcher must, and so pays for a buffer of the largest file's size.
// Prints one JSON line; "seconds" covers the work only, not reading the
// archive into memory (the launcher finds its archive already mapped).
//
// Build: g++ -O2 -std=c++20 reference.cpp -lbrotlidec -lcrypto
#include <brotli/decode.h>
#include <fcntl.h>
#include <ftw.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native_util.hpp"

const char* const bench::PROGRAM = "reference";

namespace {

using bench::die;
using bench::now;
using bench::read_whole;



struct Record {
  std::string path;  // relative, with '/'
  const std::uint8_t* data;
  std::size_t size;
  std::string_view md5;
};


// The archive layout: "corvanta", records of u32be path_len | path |
// u32be data_len | data | 32 hex digits, "corvanta", launch path.
std::vector<Record> parse(const std::vector<std::uint8_t>& a) {
  constexpr std::string_view TAG = "corvanta";
  auto at_tag = [&](std::size_t pos) {
    return pos + 8 <= a.size() && std::memcmp(a.data() + pos, TAG.data(), 8) == 0;
  };
  auto u32 = [&](std::size_t pos) {
    if (pos + 4 > a.size()) { errno = EINVAL; die("archive truncated"); }
    return std::uint32_t{a[pos]} << 24 | std::uint32_t{a[pos + 1]} << 16 | std::uint32_t{a[pos + 2]} << 8 | a[pos + 3];
  };
  if (!at_tag(0)) { errno = EINVAL; die("not an archive"); }
  std::vector<Record> records;
  std::size_t pos = 8;
  while (!at_tag(pos)) {
    std::uint32_t path_len = u32(pos);
    std::string path(reinterpret_cast<const char*>(a.data() + pos + 4), path_len);
    pos += 4 + path_len;
    std::uint32_t data_len = u32(pos);
    pos += 4;
    if (pos + data_len + 32 > a.size()) { errno = EINVAL; die("archive truncated"); }
    if (path.starts_with(".\\")) path.erase(0, 2);
    for (char& c : path) if (c == '\\') c = '/';
    records.push_back({path, a.data() + pos, data_len,
                       {reinterpret_cast<const char*>(a.data() + pos + data_len), 32}});
    pos += data_len + 32;
  }
  return records;
}

void make_parents(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  std::string parent = path.substr(0, slash);
  struct stat st;
  if (stat(parent.c_str(), &st) == 0) return;
  make_parents(parent);
  if (mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) die(parent);
}

// MD5 of the whole file, read in pieces that stay in the CPU's cache: the
// cheapest way to read and hash a file, cheaper than one buffer of its size.
std::string file_md5(int fd, std::vector<std::uint8_t>& piece, std::uint64_t& hashed, const std::string& path) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || !EVP_DigestInit_ex(ctx, EVP_md5(), nullptr)) die("EVP_DigestInit_ex");
  for (;;) {
    ssize_t got = read(fd, piece.data(), piece.size());
    if (got < 0) die(path);
    if (got == 0) break;
    EVP_DigestUpdate(ctx, piece.data(), static_cast<std::size_t>(got));
    hashed += static_cast<std::uint64_t>(got);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  return bench::hex_digest(digest, length);
}

// At most this much per write, as the launcher writes: Linux sizes the page
// cache's blocks by the write, and on the benchmark's host the decoder's
// 4 MiB pieces written whole took 1.8 times as long (fresh large blocks
// cost more to find and back).
constexpr std::size_t WRITE_PIECE = std::size_t{64} << 10;

void write_all(int fd, const std::uint8_t* p, std::size_t n, const std::string& path) {
  while (n) {
    ssize_t put = write(fd, p, n < WRITE_PIECE ? n : WRITE_PIECE);
    if (put <= 0) die(path);
    p += put;
    n -= static_cast<std::size_t>(put);
  }
}

int create_or_truncate(const std::string& target) {
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) die(target);
  return fd;
}

// Decodes out of the decoder's own window into the file, piece by piece.
void decode_to_file(const Record& r, const std::string& target) {
  int fd = create_or_truncate(target);
  const BrotliDecoderResult result = bench::decode_from_window(
      r.data, r.size, [&](const std::uint8_t* piece, std::size_t size) { write_all(fd, piece, size, target); });
  if (result != BROTLI_DECODER_RESULT_SUCCESS) { errno = EINVAL; die(target + ": corrupt stream"); }
  close(fd);
}

// One buffer for the whole run, as the launcher keeps one: address space
// reserved once, its pages backed as the first content that reaches them is
// decoded and kept for the next. Each file is decoded into it, copied out of
// the decoder's window, and only then written.
class WholeContent {
 public:
  WholeContent() {
    base_ = static_cast<std::uint8_t*>(
        mmap(nullptr, RESERVED, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (base_ == MAP_FAILED) die("mmap");
  }
  ~WholeContent() { munmap(base_, RESERVED); }

  void decode_then_write(const Record& r, const std::string& target) {
    BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    const std::uint8_t* next_in = r.data;
    std::size_t available_in = r.size;
    std::uint8_t* next_out = base_;
    BrotliDecoderResult result;
    do {
      std::size_t available_out = RESERVED - static_cast<std::size_t>(next_out - base_);
      if (available_out == 0) { errno = EFBIG; die(target); }
      result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) { errno = EINVAL; die(target + ": corrupt stream"); }
    BrotliDecoderDestroyInstance(decoder);
    int fd = create_or_truncate(target);
    write_all(fd, base_, static_cast<std::size_t>(next_out - base_), target);
    close(fd);
  }

 private:
  static constexpr std::size_t RESERVED = std::size_t{64} << 30;
  std::uint8_t* base_;
};

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

int main(int argc, char** argv) {
  bool wipe = false, whole = false, usage = argc < 4 || std::string_view(argv[1]) != "update";
  for (int i = 4; i < argc; ++i) {
    std::string_view option = argv[i];
    if (option == "--wipe") wipe = true;
    else if (option == "--whole") whole = true;
    else usage = true;
  }
  if (usage) {
    std::fprintf(stderr, "usage: reference update ARCHIVE DIR [--wipe] [--whole]\n");
    return 2;
  }
  std::vector<std::uint8_t> archive = read_whole(argv[2]);
  std::vector<Record> records = parse(archive);
  std::string dir = argv[3];

  double start = now();
  if (wipe) nftw(dir.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS);
  std::size_t decoded = 0, skipped = 0;
  std::uint64_t hashed_bytes = 0;
  std::vector<std::uint8_t> piece(64 * 1024);
  std::optional<WholeContent> content;
  if (whole) content.emplace();
  for (const Record& r : records) {
    std::string target = dir + "/" + r.path;
    make_parents(target);
    int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      bool current = file_md5(fd, piece, hashed_bytes, target) == r.md5;
      close(fd);
      if (current) {
        ++skipped;
        continue;
      }
    } else if (errno != ENOENT) {
      die(target);
    }
    if (content) content->decode_then_write(r, target);
    else decode_to_file(r, target);
    ++decoded;
  }
  double seconds = now() - start;
  std::printf("{\"seconds\": %.6f, \"decoded\": %zu, \"skipped\": %zu, \"hashed_bytes\": %llu}\n", seconds,
              decoded, skipped, static_cast<unsigned long long>(hashed_bytes));
  return 0;
}
