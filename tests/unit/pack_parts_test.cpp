// Packing with files cut into parts (part_compressor.hpp): the archive is the
// same bytes for every number of jobs and with or without the cache, its
// streams decode with the reading commands' decoder, cache entries are kept
// apart by part size, and --part-size reads sizes as documented.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <numeric>
#include <thread>

#include "archive_writer.hpp"
#include "command_options.hpp"
#include "pack_test_tree.hpp"
#include "parallel.hpp"
#include "tree_scan.hpp"

namespace corvanta::pack::test {
namespace {

constexpr std::uint64_t PART = MIN_PART_SIZE;

// A tree whose two largest files are several parts long, beside files of
// exactly one part, one byte over, and small ones.
struct PartsTree {
  TempTree tree;
  fs::path app = tree.folder("app");
  fs::path cache = tree.root() / "cache";

  PartsTree() {
    tree.file("app/corvanta.exe", windows_program(random_bytes(3000, 1)));
    Bytes big;
    for (int i = 0; i < 640; ++i) {
      Bytes noise = random_bytes(4000, static_cast<std::uint64_t>(i % 7));  // repeats from far back
      std::string text(6000 + 97 * (i % 40), static_cast<char>('a' + i % 26));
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
  const Bytes one_job = t.pack({"--jobs", "1", "--part-size", "1M", "--no-cache"}, "jobs1.bin");
  const Bytes whole = t.pack({"--part-size", "0", "--no-cache"}, "whole.bin");
  EXPECT_NE(one_job, whole) << "no file was cut into parts";
  const std::vector<std::vector<std::string>> runs = {
      {"--jobs", "3", "--part-size", "1048576", "--no-cache"},
      {"--jobs", "8", "--part-size", "1MiB", "--no-cache"},
      {"--jobs", "5", "--part-size", "1M", "--cache", t.cache.string()},  // cold: stores
      {"--jobs", "2", "--part-size", "1M", "--cache", t.cache.string()},  // warm: takes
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
              t.pack({"--part-size", "2M", "--no-cache"}, "uncached.bin"));
  // one_over.dll fits one part of 2M: its stream is that of one encoder.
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

// The part sizes `pack` takes: 0, and from MIN_PART_SIZE up, each refusal
// one line naming the value; nothing is written for a refused one.
TEST(PackParts, SmallestPartAndHostileSizes) {
  PartsTree t;
  const std::string below = "--part-size " + std::to_string(MIN_PART_SIZE - 1) + ": smaller than the smallest part, 1M";
  const struct {
    const char* value;
    int status;
    std::string error;  // the line on standard error after "corvanta-pack: "
  } cases[] = {
      {"0", 0, ""},
      {"1M", 0, ""},
      {"1048576", 0, ""},
      {"1MiB", 0, ""},
      {"1024K", 0, ""},
      {"16G", 0, ""},  // longer than every file: one part each
      {"18446744073709551615", 0, ""},
      {"1", 2, "--part-size 1: smaller than the smallest part, 1M"},
      {"1048575", 2, below},
      {"1023K", 2, "--part-size 1047552: smaller than the smallest part, 1M"},
      {"64K", 2, "--part-size 65536: smaller than the smallest part, 1M"},
      {"0K", 0, ""},  // zero in any unit is 0
      {"17179869184G", 2, "--part-size 17179869184G: too large"},
      {"18446744073709551616", 2, "--part-size 18446744073709551616: not a size"},
      {"-1", 2, "--part-size -1: not a size"},
      {"-1M", 2, "--part-size -1M: not a size"},
      {"", 2, "--part-size : not a size"},
      {"1 M", 2, "--part-size 1 M: not a size"},
      {"1MB", 2, "--part-size 1MB: not a size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const fs::path out = t.tree.root() / "sized.bin";
    fs::remove(out);
    const CliResult result =
        run_cli({"pack", t.app.string(), "-o", out.string(), "--quality", "0", "--no-cache", "--part-size", c.value});
    EXPECT_EQ(result.status, c.status) << result.err;
    if (c.status == 0) {
      EXPECT_EQ(without_summary(result.err, out), "");
      EXPECT_TRUE(fs::exists(out));
      continue;
    }
    EXPECT_EQ(result.err.rfind("corvanta-pack: " + c.error, 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

// --jobs: at least one; any larger count is taken, run_parallel starting
// no more threads than the cores.
TEST(PackParts, JobCounts) {
  const std::pair<const char*, unsigned> counts[] = {
      {"1", 1}, {"4", 4}, {"4096", 4096}, {"4294967294", 4294967294u},
      {"4294967296", UINT_MAX}, {"99999999999999999999999", UINT_MAX},
  };
  for (auto [text, jobs] : counts) EXPECT_EQ(job_count("--jobs", text), jobs) << text;
  const std::pair<const char*, const char*> bad[] = {
      {"0", "at least one job is needed"}, {"-1", "at least one job is needed"}, {"-0", "at least one job is needed"},
      {"", "not a whole number"}, {"+2", "not a whole number"}, {"2x", "not a whole number"},
      {" 2", "not a whole number"}, {"-", "not a whole number"}, {"-h", "not a whole number"},
  };
  for (auto [text, why] : bad) {
    try {
      job_count("--jobs", text);
      ADD_FAILURE() << "took " << text;
    } catch (const UsageError& error) {
      EXPECT_EQ(error.text, std::string("--jobs ") + text + ": " + why);
    }
  }
}

// Each task waits until one more than the cores runs beside it, or a
// moment: with more jobs than cores, as many threads would all come.
TEST(PackParts, NoMoreThreadsThanCores) {
  const unsigned cores = default_jobs();
  for (unsigned jobs : {cores, cores + 1, 4 * cores, 1000u}) {
    SCOPED_TRACE(jobs);
    std::vector<std::size_t> order(std::min(jobs, 4 * cores));
    std::iota(order.begin(), order.end(), 0);
    std::atomic<unsigned> running{0}, most{0};
    run_parallel(order, jobs, [&](std::size_t, const std::atomic<bool>&) {
      const unsigned now = ++running;
      for (unsigned seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (running <= cores && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      --running;
    });
    EXPECT_LE(most.load(), cores);
  }
}

}  // namespace
}  // namespace corvanta::pack::test
