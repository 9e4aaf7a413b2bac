// Packing with files cut into parts (part_compressor.hpp): the archive is the
// same bytes for every number of jobs and with or without the cache, its
// streams decode with the reading commands' decoder, cache entries are kept
// apart by part size, and --part-size reads sizes as documented.
#include <gtest/gtest.h>

#include "archive_writer.hpp"
#include "command_options.hpp"
#include "pack_test_tree.hpp"
#include "tree_scan.hpp"

namespace corvanta::pack::test {
namespace {

constexpr std::uint64_t PART = 64 << 10;

// A tree whose two largest files are several parts long, beside files of
// exactly one part, one byte over, and small ones.
struct PartsTree {
  TempTree tree;
  fs::path app = tree.folder("app");
  fs::path cache = tree.root() / "cache";

  PartsTree() {
    tree.file("app/corvanta.exe", windows_program(random_bytes(3000, 1)));
    Bytes big;
    for (int i = 0; i < 40; ++i) {
      Bytes noise = random_bytes(4000, static_cast<std::uint64_t>(i % 7));  // repeats from far back
      std::string text(6000 + 97 * i, static_cast<char>('a' + i % 26));
      big.insert(big.end(), noise.begin(), noise.end());
      big.insert(big.end(), text.begin(), text.end());
    }
    tree.file("app/data/big.pak", big);
    tree.file("app/lib/random.dll", random_bytes(3 * PART + 5, 2));
    tree.file("app/lib/one_part.dll", Bytes(PART, 'z'));
    tree.file("app/lib/one_over.dll", Bytes(PART + 1, 'y'));
    for (int i = 0; i < 6; ++i) tree.file("app/small/f" + std::to_string(i), random_bytes(500 * i, 10 + i));
  }

  Bytes pack(const std::vector<std::string>& options, const std::string& name) {
    fs::path out = tree.root() / name;
    std::vector<std::string> args = {"pack", app.string(), "-o", out.string(), "--quality", "6"};
    args.insert(args.end(), options.begin(), options.end());
    CliResult result = run_cli(args);
    EXPECT_EQ(result.status, 0) << result.err;
    CliResult verify = run_cli({"verify", out.string()});
    EXPECT_EQ(verify.status, 0) << verify.err << verify.out;
    return read_bytes(out);
  }

  PackSummary pack_cached(std::uint64_t part_size) {
    PackSettings settings;
    settings.quality = 6;
    settings.part_size = part_size;
    settings.cache_dir = cache;
    settings.jobs = 4;
    return write_archive(scan_tree(app), settings, tree.root() / "cached.bin");
  }
};

TEST(PackParts, SameArchiveForEveryNumberOfJobsAndWithTheCache) {
  PartsTree t;
  const Bytes one_job = t.pack({"--jobs", "1", "--part-size", "64K", "--no-cache"}, "jobs1.bin");
  const Bytes whole = t.pack({"--part-size", "0", "--no-cache"}, "whole.bin");
  EXPECT_NE(one_job, whole) << "no file was cut into parts";
  const std::vector<std::vector<std::string>> runs = {
      {"--jobs", "3", "--part-size", "65536", "--no-cache"},
      {"--jobs", "8", "--part-size", "64KiB", "--no-cache"},
      {"--jobs", "5", "--part-size", "64K", "--cache", t.cache.string()},  // cold: stores
      {"--jobs", "2", "--part-size", "64K", "--cache", t.cache.string()},  // warm: takes
  };
  for (std::size_t i = 0; i < runs.size(); ++i)
    EXPECT_TRUE(t.pack(runs[i], "run" + std::to_string(i) + ".bin") == one_job) << testing::PrintToString(runs[i]);
}

TEST(PackParts, CacheEntriesAreKeptApartByPartSize) {
  PartsTree t;
  const std::size_t files = scan_tree(t.app).files.size();
  const std::size_t split = 3;  // big.pak, random.dll, one_over.dll
  EXPECT_EQ(t.pack_cached(PART).from_cache, 0u);
  EXPECT_EQ(t.pack_cached(PART).from_cache, files);
  // Another part size cuts the long files elsewhere; the others are the
  // same one-part streams and are taken.
  EXPECT_EQ(t.pack_cached(2 * PART).from_cache, files - split);
  EXPECT_TRUE(read_bytes(t.tree.root() / "cached.bin") ==
              t.pack({"--part-size", "128K", "--no-cache"}, "uncached.bin"));
  // one_over.dll fits one part of 128K: its stream is that of one encoder.
  EXPECT_EQ(t.pack_cached(0).from_cache, files - 2);
  EXPECT_EQ(t.pack_cached(PART).from_cache, files);
}

TEST(PackParts, PartSizeOption) {
  const std::pair<const char*, std::uint64_t> sizes[] = {
      {"0", 0}, {"1", 1}, {"65536", 65536}, {"64K", 65536}, {"64KiB", 65536},
      {"16M", 16u << 20}, {"16MiB", 16u << 20}, {"2G", std::uint64_t{2} << 30},
  };
  for (auto [text, bytes] : sizes) EXPECT_EQ(byte_size("--part-size", text), bytes) << text;
  for (const char* bad : {"", "M", "16X", "16 M", "-1", "16m", "16MB", "99999999999999999999"}) {
    try {
      byte_size("--part-size", bad);
      ADD_FAILURE() << "took " << bad;
    } catch (const UsageError& error) {
      EXPECT_NE(error.text.find(std::string("--part-size ") + bad + ":"), std::string::npos) << error.text;
    }
  }
  EXPECT_THROW(byte_size("--part-size", "17179869184G"), UsageError);  // past 2^64 bytes
}

}  // namespace
}  // namespace corvanta::pack::test
