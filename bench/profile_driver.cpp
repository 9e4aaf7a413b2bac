// A native driver over the launcher's own portable code, for profiling with
// perf or callgrind what the Windows build does under Wine: the archive
// index (BinReader), decoding (decompress_entry_into, with one EntryMemory
// kept from entry to entry as the launcher keeps it) and hashing (md5_hex),
// beside the libraries' own fastest paths.
//
//   profile_driver decode ARCHIVE        decompress_entry_into over every entry
//   profile_driver hash ARCHIVE DIR      read each file whole + md5_hex
//   profile_driver first ARCHIVE DIR     decompress_entry_into + write each file
//   profile_driver md5 ARCHIVE DIR       md5_hex and OpenSSL MD5 on the same bytes
//   profile_driver window ARCHIVE        libbrotlidec alone, no buffer of ours
//
// Built by bench/profile (g++ -O2, the launcher's optimisation level).
#include <brotli/decode.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "native_util.hpp"

#include "bin_reader.hpp"
#include "md5.hpp"

using namespace corvanta;

const char* const bench::PROGRAM = "profile_driver";

namespace {

using bench::die;
using bench::now;
using bench::read_whole;




std::string native_path(const std::string& dir, std::string path) {
  if (path.starts_with(".\\")) path.erase(0, 2);
  for (char& c : path) if (c == '\\') c = '/';
  return dir + "/" + path;
}

// As the launcher reads an existing file: one buffer of the file's size + 1,
// never zero-filled, filled by reads.
std::unique_ptr<std::uint8_t[]> read_existing(const std::string& path, std::size_t& size) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) die(path);
  struct stat st;
  fstat(fd, &st);
  std::size_t capacity = static_cast<std::size_t>(st.st_size) + 1;
  std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[capacity]);
  size = 0;
  for (;;) {
    ssize_t got = read(fd, data.get() + size, capacity - size);
    if (got < 0) die(path);
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  close(fd);
  return data;
}

std::string openssl_md5(const std::uint8_t* p, std::size_t n) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(p, n, digest, &length, EVP_md5(), nullptr);
  return bench::hex_digest(digest, length);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: profile_driver decode|window ARCHIVE | hash|first|md5 ARCHIVE DIR\n");
    return 2;
  }
  std::string_view mode = argv[1];
  std::vector<std::uint8_t> archive = read_whole(argv[2]);
  double start = now();
  ArchiveIndex index = BinReader(ByteView(archive.data(), archive.size())).read_index();
  double indexed = now();
  std::uint64_t bytes = 0;
  double ours = 0, theirs = 0;
  // The launcher's content buffer and decoder blocks, reused by every entry.
  EntryMemory memory;
  for (const FileEntry& entry : index.entries) {
    if (mode == "decode" || mode == "first") {
      if (!decompress_entry_into(entry, memory)) die("corrupt stream " + entry.path);
      std::span<const std::uint8_t> content = memory.content.bytes();
      bytes += content.size();
      if (mode == "first") {
        int fd = open(native_path(argv[3], entry.path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0) die(entry.path);
        if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) die(entry.path);
        close(fd);
      }
    } else if (mode == "window") {
      bench::decode_from_window(entry.data.data(), entry.data.size(),
                                [&](const std::uint8_t*, std::size_t size) { bytes += size; });
    } else if (mode == "hash" || mode == "md5") {
      std::size_t size = 0;
      std::unique_ptr<std::uint8_t[]> data = read_existing(native_path(argv[3], entry.path), size);
      bytes += size;
      double t0 = now();
      Md5Text text = md5_hex({data.get(), size});
      double t1 = now();
      if (mode == "md5") {
        std::string other = openssl_md5(data.get(), size);
        if (other != as_string_view(text)) die("digests differ for " + entry.path);
      }
      ours += t1 - t0;
      theirs += now() - t1;
    } else {
      die("unknown mode");
    }
  }
  double end = now();
  std::printf("{\"mode\": \"%s\", \"entries\": %zu, \"bytes\": %llu, \"index_seconds\": %.6f, \"seconds\": %.6f",
              argv[1], index.entries.size(), static_cast<unsigned long long>(bytes), indexed - start, end - start);
  if (mode == "md5") std::printf(", \"md5_hex_seconds\": %.6f, \"openssl_seconds\": %.6f", ours, theirs);
  std::printf("}\n");
  return 0;
}
