// The cache of compressed streams: what each state of an entry leads to,
// that the archive is the same bytes whatever the cache holds, a cache that
// cannot be written, packers sharing one cache, and trimming.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "archive_writer.hpp"
#include "compression_cache.hpp"
#include "md5.hpp"
#include "platform.hpp"
#include "pack_test_tree.hpp"
#include "tree_scan.hpp"

namespace corvanta::pack {
namespace {

using namespace test;

// Offsets in an entry (compression_cache.cpp).
constexpr std::size_t MD5_AT = 8, SIZE_AT = 40, QUALITY_AT = 48, WINDOW_AT = 52, VERSION_AT = 56, PART_AT = 60,
                      LENGTH_AT = 68, TAG_AT = 76, STREAM_AT = 92;

struct Fixture {
  TempTree tree;
  fs::path app = tree.folder("app");
  fs::path cache = tree.root() / "cache";
  std::vector<std::string> warnings;
  std::mutex warnings_mutex;

  Fixture() {
    tree.file("app/corvanta.exe");
    tree.file("app/data/random.bin", random_bytes(70000, 1));
    tree.file("app/data/text.txt", std::string(50000, 'a') + "b");
    tree.file("app/empty.dat", "");
    tree.file("app/lib/one.dll", random_bytes(3000, 2));
  }

  PackSettings settings(int quality = 5) {
    PackSettings s;
    s.quality = quality;
    s.jobs = 3;
    s.cache_dir = cache;
    s.warn = [this](const std::string& text) {
      std::lock_guard lock(warnings_mutex);
      warnings.push_back(text);
    };
    return s;
  }

  // Packs the tree; the archive's bytes and the summary.
  std::pair<Bytes, PackSummary> pack(const PackSettings& s, const std::string& name = "out.bin") {
    fs::path output = tree.root() / name;
    PackSummary summary = write_archive(scan_tree(app), s, output);
    Bytes bytes = read_bytes(output);
    fs::remove(output);
    return {bytes, summary};
  }

  Bytes uncached(int quality = 5) {
    PackSettings s = settings(quality);
    s.cache_dir.clear();
    return pack(s, "uncached.bin").first;
  }

  // The cache entry of a file of the tree, at quality 5, by the documented
  // name "<md5>-<size>-q<Q>-w<W>-v<version>-p<part size>.stream", written out
  // here: a stream of one part, window 22, this Brotli's version.
  fs::path entry_of(const std::string& relative, int quality = 5) {
    Bytes content = read_bytes(app / relative);
    const Md5Text md5 = md5_hex(content);
    return cache / (std::string(md5.begin(), md5.end()) + "-" + std::to_string(content.size()) + "-q" +
                    std::to_string(quality) + "-w22-v" + std::to_string(BrotliEncoderVersion()) + "-p0.stream");
  }
};

std::size_t files_named(const fs::path& dir, const std::string& suffix) {
  std::size_t n = 0;
  std::error_code ignored;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ignored))
    n += e.path().filename().string().ends_with(suffix);
  return n;
}

// What is done to the cache between a first pack (which filled it) and a
// second, and what the second pack must then have taken from it.
struct EntryCase {
  const char* name;
  std::function<void(Fixture&)> change;
  std::size_t from_cache;  // of the 5 files
  const char* warning = nullptr;  // the warning the second pack gives, if any
};

void rewrite(const fs::path& path, const std::function<void(Bytes&)>& edit) {
  Bytes bytes = read_bytes(path);
  edit(bytes);
  write_bytes(path, bytes);
}

// The entry at `path` with its stream replaced by `stream`, the header and
// the tag kept: what someone without the folder's key can plant.
void plant(const fs::path& path, const Bytes& stream) {
  rewrite(path, [&](Bytes& bytes) {
    bytes.resize(STREAM_AT);
    for (int i = 0; i < 8; ++i) bytes[LENGTH_AT + i] = static_cast<std::uint8_t>(stream.size() >> (8 * i));
    bytes.insert(bytes.end(), stream.begin(), stream.end());
  });
}

// A stream of 1 GiB of zeros (a few kilobytes), made once.
const Bytes& zero_bomb() {
  static const Bytes stream = [] {
    BrotliEncoderState* encoder = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(encoder, BROTLI_PARAM_QUALITY, 1);
    const Bytes zeros(1 << 20);
    Bytes out;
    for (int piece = 0; piece < 1024; ++piece) {
      const std::uint8_t* next_in = zeros.data();
      std::size_t available_in = zeros.size();
      const BrotliEncoderOperation operation = piece == 1023 ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
      do {
        std::size_t available_out = 0;
        BrotliEncoderCompressStream(encoder, operation, &available_in, &next_in, &available_out, nullptr, nullptr);
        std::size_t size = 0;
        const std::uint8_t* taken = BrotliEncoderTakeOutput(encoder, &size);
        out.insert(out.end(), taken, taken + size);
      } while (available_in != 0 || BrotliEncoderHasMoreOutput(encoder) ||
               (operation == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(encoder)));
    }
    BrotliEncoderDestroyInstance(encoder);
    return out;
  }();
  return stream;
}

// The names entries are stored under, as documented, for literal keys; and
// after a pack, the entry of the empty file under its literal name.
TEST(CompressionCache, EntriesAreNamedAsDocumented) {
  const auto md5 = [](const char* text) {
    Md5Text digest{};
    std::copy_n(text, digest.size(), digest.begin());
    return digest;
  };
  const std::pair<CacheKey, const char*> cases[] = {
      {{md5("d41d8cd98f00b204e9800998ecf8427e"), 0, 5, 22, 16777216, 0},
       "d41d8cd98f00b204e9800998ecf8427e-0-q5-w22-v16777216-p0.stream"},
      {{md5("0123456789abcdef0123456789abcdef"), 4294967296, 11, 24, 16842752, 16777216},
       "0123456789abcdef0123456789abcdef-4294967296-q11-w24-v16842752-p16777216.stream"},
      {{md5("ffffffffffffffffffffffffffffffff"), 18446744073709551615u, 0, 10, 0, 1},
       "ffffffffffffffffffffffffffffffff-18446744073709551615-q0-w10-v0-p1.stream"},
  };
  for (const auto& [key, name] : cases) EXPECT_EQ(cache_entry_name(key), name);

  Fixture f;
  f.pack(f.settings());
  EXPECT_TRUE(fs::is_regular_file(f.cache / ("d41d8cd98f00b204e9800998ecf8427e-0-q5-w22-v" +
                                             std::to_string(BrotliEncoderVersion()) + "-p0.stream")))
      << testing::PrintToString(names_in(f.cache));
}

TEST(CompressionCache, EachStateOfAnEntryGivesTheSameArchive) {
  const EntryCase cases[] = {
      {"hit: the cache as the first pack left it", [](Fixture&) {}, 5},
      {"miss: the cache deleted", [](Fixture& f) { fs::remove_all(f.cache); }, 0},
      {"miss: one entry deleted", [](Fixture& f) { fs::remove(f.entry_of("data/random.bin")); }, 4},
      {"damaged: a byte of a stream flipped",
       [](Fixture& f) { rewrite(f.entry_of("data/random.bin"), [](Bytes& b) { b[STREAM_AT + 500] ^= 0x40; }); }, 4},
      {"damaged: the last byte of a stream flipped",
       [](Fixture& f) { rewrite(f.entry_of("data/text.txt"), [](Bytes& b) { b.back() ^= 0x01; }); }, 4},
      {"damaged: an entry cut short",
       [](Fixture& f) { rewrite(f.entry_of("data/random.bin"), [](Bytes& b) { b.resize(b.size() - 7); }); }, 4},
      {"damaged: an entry emptied", [](Fixture& f) { write_bytes(f.entry_of("lib/one.dll"), {}); }, 4},
      {"damaged: bytes after the stream",
       [](Fixture& f) {
         rewrite(f.entry_of("lib/one.dll"), [](Bytes& b) {
           b.push_back(0);  // the header's length is made to cover it
           b[LENGTH_AT] += 1;
         });
       },
       4},
      {"damaged: a byte of the tag flipped",
       [](Fixture& f) { rewrite(f.entry_of("data/random.bin"), [](Bytes& b) { b[TAG_AT + 3] ^= 0x10; }); }, 4},
      // Streams that decode to the file's content but are not the stream
      // this packer makes: shipping one would make the archive differ from
      // one packed without the cache.
      {"planted: the content at quality 1 under this file's header",
       [](Fixture& f) {
         plant(f.entry_of("data/text.txt"), brotli_stream(read_bytes(f.app / "data/text.txt"), 1));
       },
       4},
      {"planted: the content at quality 11 under this file's header",
       [](Fixture& f) {
         plant(f.entry_of("data/text.txt"), brotli_stream(read_bytes(f.app / "data/text.txt"), 11));
       },
       4},
      {"planted: a stream of 1 GiB of zeros for a small file",
       [](Fixture& f) { plant(f.entry_of("corvanta.exe"), zero_bomb()); }, 4},
      {"foreign: entries of another cache folder, whose key differs",
       [](Fixture& f) {
         fs::path key = f.cache / "entries.key";
         write_bytes(key, random_bytes(32, 77));
         fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
       },
       0},
      {"foreign: the header names another quality",
       [](Fixture& f) { rewrite(f.entry_of("data/random.bin"), [](Bytes& b) { b[QUALITY_AT] = 6; }); }, 4},
      {"foreign: the header names another window",
       [](Fixture& f) { rewrite(f.entry_of("data/random.bin"), [](Bytes& b) { b[WINDOW_AT] = 23; }); }, 4},
      {"foreign: the header names another encoder version",
       [](Fixture& f) { rewrite(f.entry_of("data/random.bin"), [](Bytes& b) { b[VERSION_AT] ^= 1; }); }, 4},
      {"foreign: the header names another part size",
       [](Fixture& f) { rewrite(f.entry_of("data/random.bin"), [](Bytes& b) { b[PART_AT + 2] ^= 1; }); }, 4},
      {"foreign: the header names another size",
       [](Fixture& f) { rewrite(f.entry_of("data/random.bin"), [](Bytes& b) { b[SIZE_AT] ^= 1; }); }, 4},
      {"foreign: the header names another digest",
       [](Fixture& f) { rewrite(f.entry_of("data/random.bin"), [](Bytes& b) { b[MD5_AT] ^= 1; }); }, 4},
      {"foreign: not an entry at all",
       [](Fixture& f) { write_bytes(f.entry_of("data/text.txt"), Bytes(100, 'z')); }, 4},
      {"foreign: another file's entry under this one's name",
       [](Fixture& f) { fs::copy_file(f.entry_of("lib/one.dll"), f.entry_of("data/random.bin"),
                                      fs::copy_options::overwrite_existing); },
       4},
      // What two contents with one MD5 would give: an entry this packer
      // stored itself under this file's key, of other content.
      {"colliding: a stream of other content stored under this file's key",
       [](Fixture& f) {
         std::string other(50000, 'a');
         other += "c";  // same size, one byte different
         Bytes content = read_bytes(f.app / "data/text.txt");
         CompressionCache(f.cache, 1 << 30, {})
             .store({md5_hex(content), content.size(), 5, 22, BrotliEncoderVersion()},
                    brotli_stream(Bytes(other.begin(), other.end())));
       },
       4},
      {"foreign: a folder in an entry's place",
       [](Fixture& f) {
         fs::remove(f.entry_of("lib/one.dll"));
         fs::create_directory(f.entry_of("lib/one.dll"));
       },
       4, "cannot store compressed streams (renaming: Is a directory)"},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const Bytes expected = f.uncached();
    auto [cold, cold_summary] = f.pack(f.settings());
    EXPECT_EQ(cold, expected) << "a cold cache changed the archive";
    EXPECT_EQ(cold_summary.from_cache, 0u);
    EXPECT_EQ(files_named(f.cache, ".stream"), 5u);

    c.change(f);
    auto [second, summary] = f.pack(f.settings());
    EXPECT_EQ(second, expected) << "the archive differs from one packed without the cache";
    EXPECT_EQ(summary.from_cache, c.from_cache);

    // Whatever was wrong was replaced by a good entry (but for the folder,
    // which is left alone): a third pack takes everything from the cache.
    if (!fs::is_directory(f.entry_of("lib/one.dll"))) {
      auto [third, third_summary] = f.pack(f.settings());
      EXPECT_EQ(third, expected);
      EXPECT_EQ(third_summary.from_cache, 5u);
    }
    EXPECT_EQ(files_named(f.cache, ".partial"), 0u) << "a temporary was left in the cache";
    if (c.warning) {
      ASSERT_EQ(f.warnings.size(), 1u);
      EXPECT_NE(f.warnings[0].find(c.warning), std::string::npos) << f.warnings[0];
    } else {
      EXPECT_TRUE(f.warnings.empty()) << f.warnings.front();
    }
  }
}

// A stream that does not decode to the file is given up at the first byte
// that differs or lies past the file's end: the bytes the decoder handed
// over are counted, so a stream that expands to 1 GiB costs a small file
// about its own length.
TEST(CompressionCache, AStreamThatDiffersIsGivenUpWhereItDiffers) {
  struct Case {
    const char* name;
    Bytes content;                           // the file's
    std::function<Bytes(const Bytes&)> stream;  // from the content
    bool matches;
    std::uint64_t most_decoded;
  };
  const Bytes big = random_bytes(4 << 20, 3);
  const Case cases[] = {
      {"the file's own stream", Bytes(41, 'x'), [](const Bytes& c) { return brotli_stream(c); }, true, 41},
      {"1 GiB of zeros for a file of 41 bytes", Bytes(41, 0), [](const Bytes&) { return zero_bomb(); }, false, 42},
      {"1 GiB of zeros for an empty file", Bytes(), [](const Bytes&) { return zero_bomb(); }, false, 1},
      {"the content and one byte more", Bytes(41, 'x'),
       [](const Bytes& c) {
         Bytes longer = c;
         longer.push_back('x');
         return brotli_stream(longer);
       },
       false, 42},
      // The decoder hands its output over in pieces of up to 1 MiB (the
      // comparison's buffer): one piece, not the 4 MiB.
      {"a byte changed near the start of 4 MiB", big,
       [](const Bytes& c) {
         Bytes changed = c;
         changed[100] ^= 1;
         return brotli_stream(changed);
       },
       false, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.file("app/corvanta.exe");
    tree.file("app/file.bin", c.content);
    TreeScan scan = scan_tree(tree.root() / "app");
    const SourceFile& file = scan.files[1];
    ASSERT_EQ(file.archive_path, ".\\file.bin");
    int error = 0;
    platform::Descriptor fd(platform::open_for_reading(file.source, error));
    ASSERT_GE(fd.get(), 0);
    std::atomic<bool> cancelled{false};
    FileMatch match = decodes_to_file(c.stream(c.content), fd.get(), file, md5_hex(c.content), cancelled);
    EXPECT_EQ(match.matches, c.matches);
    EXPECT_LE(match.decoded, c.most_decoded);
  }
}

// A cache folder another user could write to is neither read nor written:
// one warning naming it and why, and the archive of a pack without it.
TEST(CompressionCache, AFolderOthersMayWriteToIsNotUsed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    const char* why;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"writable by every user", [](const fs::path& p) { ::chmod(p.c_str(), 0777); }, "may be written by every user"},
      {"shared like /tmp", [](const fs::path& p) { ::chmod(p.c_str(), 01777); }, "(mode 1777)"},
      {"writable by its group", [](const fs::path& p) { ::chmod(p.c_str(), 0770); }, "may be written by its group"},
      {"another user's", [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); },
       "belongs to user 65534", true},
  };
  CasesNotRun not_run;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      not_run.add(c.name, "needs root to give a folder away");
      continue;
    }
    Fixture f;
    const Bytes expected = f.uncached();
    f.pack(f.settings());
    fs::remove(f.entry_of("lib/one.dll"));
    c.change(f.cache);
    auto [bytes, summary] = f.pack(f.settings());
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(summary.from_cache, 0u) << "entries were read";
    EXPECT_FALSE(fs::exists(f.entry_of("lib/one.dll"))) << "an entry was stored";
    ASSERT_EQ(f.warnings.size(), 1u);
    EXPECT_NE(f.warnings[0].find(f.cache.string()), std::string::npos) << f.warnings[0];
    EXPECT_NE(f.warnings[0].find(c.why), std::string::npos) << f.warnings[0];
    EXPECT_NE(f.warnings[0].find("packing goes on without it"), std::string::npos) << f.warnings[0];
  }
  if (!not_run.empty()) GTEST_SKIP() << not_run.text();
}

// A folder the packer makes is its user's alone, whatever the umask.
TEST(CompressionCache, TheFolderAndItsKeyAreMadeForTheUserAlone) {
  Fixture f;
  const mode_t umask_before = ::umask(0);
  f.pack(f.settings());
  ::umask(umask_before);
  struct stat folder, key;
  ASSERT_EQ(::stat(f.cache.c_str(), &folder), 0);
  ASSERT_EQ(::stat((f.cache / "entries.key").c_str(), &key), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(key.st_mode & 07777, 0600u);
  EXPECT_EQ(f.pack(f.settings()).second.from_cache, 5u);
  EXPECT_TRUE(f.warnings.empty());
}

TEST(CompressionCache, EntriesAreKeptPerQualityAndWindow) {
  Fixture f;
  f.pack(f.settings(5));
  PackSettings six = f.settings(6);
  auto [at_six, summary] = f.pack(six);
  EXPECT_EQ(summary.from_cache, 0u) << "a stream of quality 5 was taken for quality 6";
  EXPECT_EQ(at_six, f.uncached(6));
  PackSettings wide = f.settings(5);
  wide.window = 23;
  EXPECT_EQ(f.pack(wide).second.from_cache, 0u) << "a stream of window 22 was taken for window 23";
  EXPECT_EQ(files_named(f.cache, ".stream"), 15u);
  EXPECT_EQ(f.pack(f.settings(5)).second.from_cache, 5u);
  EXPECT_EQ(f.pack(six).second.from_cache, 5u);
}

TEST(CompressionCache, OneChangedFileIsTheOnlyOneCompressed) {
  Fixture f;
  f.pack(f.settings());
  write_bytes(f.app / "data/random.bin", random_bytes(70000, 99));
  auto [changed, summary] = f.pack(f.settings());
  EXPECT_EQ(summary.from_cache, 4u);
  EXPECT_EQ(changed, f.uncached());
  // Two files of one content share an entry.
  fs::copy_file(f.app / "lib/one.dll", f.app / "lib/two.dll");
  EXPECT_EQ(f.pack(f.settings()).second.from_cache, 6u);
}

// A cache that cannot be written: one warning, and the pack goes on.
struct UnwritableCase {
  const char* name;
  std::function<fs::path(Fixture&)> make;  // the folder given as the cache
  const char* warning;
};

TEST(CompressionCache, ACacheThatCannotBeWrittenWarnsOnceAndThePackGoesOn) {
  const UnwritableCase cases[] = {
      {"a file where the folder would be",
       [](Fixture& f) {
         f.tree.file("cache-file", "not a folder");
         return f.tree.root() / "cache-file";
       },
       "cannot be made"},
      {"a file on the folder's way",
       [](Fixture& f) {
         f.tree.file("cache-file", "not a folder");
         return f.tree.root() / "cache-file" / "corvanta";
       },
       "cannot be made"},
      // /proc/self/fd holds no new files, even for root (which writes into
      // any folder whatever its mode).
      {"a folder that takes no new files", [](Fixture&) { return fs::path("/proc/self/fd"); },
       "cannot store compressed streams"},
  };
  for (const UnwritableCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (int i = 0; i < 40; ++i) f.tree.file("app/many/f" + std::to_string(i), random_bytes(100 + i, i));
    PackSettings s = f.settings();
    s.cache_dir = c.make(f);
    s.jobs = 4;
    auto [bytes, summary] = f.pack(s);
    EXPECT_EQ(bytes, f.uncached());
    EXPECT_EQ(summary.from_cache, 0u);
    ASSERT_EQ(f.warnings.size(), 1u) << "not one warning for a cache that cannot be written";
    EXPECT_NE(f.warnings[0].find(s.cache_dir.string()), std::string::npos) << f.warnings[0];
    EXPECT_NE(f.warnings[0].find(c.warning), std::string::npos) << f.warnings[0];
    EXPECT_NE(f.warnings[0].find("packing goes on"), std::string::npos) << f.warnings[0];
  }
}

TEST(CompressionCache, PackersSharingOneCacheGiveTheSameArchives) {
  Fixture f;
  for (int i = 0; i < 30; ++i) f.tree.file("app/shared/f" + std::to_string(i), random_bytes(2000 + 50 * i, 10 + i));
  const Bytes expected = f.uncached();
  // Several rounds, each with the cache emptied: the packers race to store
  // the same entries and to read entries the others are storing.
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(f.cache);
    std::vector<Bytes> outputs(4);
    std::vector<std::thread> packers;
    for (std::size_t p = 0; p < outputs.size(); ++p)
      packers.emplace_back([&, p] {
        PackSettings s = f.settings();
        s.jobs = 2;
        fs::path output = f.tree.root() / ("shared" + std::to_string(p) + ".bin");
        write_archive(scan_tree(f.app), s, output);
        outputs[p] = read_bytes(output);
      });
    for (std::thread& t : packers) t.join();
    for (const Bytes& output : outputs) EXPECT_EQ(output, expected);
    EXPECT_EQ(files_named(f.cache, ".partial"), 0u);
    EXPECT_EQ(f.pack(f.settings()).second.from_cache, 35u);
  }
  EXPECT_TRUE(f.warnings.empty());
}

void make_old(const fs::path& path) {
  struct utimbuf old {1000000000, 1000000000};  // 2001
  ASSERT_EQ(::utime(path.c_str(), &old), 0) << path;
}

TEST(CompressionCache, TrimmingRemovesTheLeastRecentlyUsedEntriesAndNothingElse) {
  Fixture f;
  const std::vector<std::string> files{"corvanta.exe", "data/random.bin", "data/text.txt", "empty.dat",
                                       "lib/one.dll"};
  f.pack(f.settings());
  // The first tree's entries made old, as if from earlier runs, and so is a
  // temporary a killed run left; another packer's is new.
  for (const std::string& file : files) make_old(f.entry_of(file));
  fs::path stale_temp = f.cache / "tmp-abcdef.partial";
  fs::path fresh_temp = f.cache / "tmp-ghijkl.partial";
  write_bytes(stale_temp, Bytes(10, 1));
  write_bytes(fresh_temp, Bytes(10, 1));
  make_old(stale_temp);
  fs::path notes = f.tree.file("cache/notes.stream.txt", "not the packer's");
  fs::path named_like_one = f.tree.file("cache/" + std::string(32, 'a') + "-named-like-one.stream", "mine");
  make_old(notes);
  make_old(named_like_one);

  std::map<std::string, fs::path> old_entries;
  for (std::string file : {"data/random.bin", "empty.dat", "lib/one.dll"}) old_entries[file] = f.entry_of(file);
  f.tree.file("app/data/random.bin", random_bytes(70000, 5));
  f.tree.file("app/empty.dat", "now one line\n");
  f.tree.file("app/lib/one.dll", random_bytes(3000, 6));
  EXPECT_EQ(f.pack(f.settings()).second.from_cache, 2u);
  // Eight entries and the look-alike.
  EXPECT_EQ(files_named(f.cache, ".stream"), 9u) << "entries went while the cache was under its cap";

  // Capped at what the tree now uses: the entries it hits are renewed, and
  // the three old ones go.
  std::uint64_t used = 0;
  for (const std::string& file : files) used += fs::file_size(f.entry_of(file));
  PackSettings capped = f.settings();
  capped.cache_cap = used;
  auto [bytes, summary] = f.pack(capped);
  EXPECT_EQ(summary.from_cache, 5u);
  EXPECT_EQ(bytes, f.uncached());
  for (const std::string& file : files) EXPECT_TRUE(fs::exists(f.entry_of(file))) << file << ": used, yet removed";
  for (auto& [file, entry] : old_entries) EXPECT_FALSE(fs::exists(entry)) << file << ": old entry kept";
  EXPECT_FALSE(fs::exists(stale_temp)) << "a temporary of a killed run stayed";
  EXPECT_TRUE(fs::exists(fresh_temp)) << "a temporary another packer may be writing was removed";
  EXPECT_TRUE(fs::exists(notes)) << "a file not the packer's was removed";
  EXPECT_TRUE(fs::exists(named_like_one)) << "a file not the packer's was removed";
  EXPECT_TRUE(fs::exists(f.cache / "CACHEDIR.TAG"));

  capped.cache_cap = 0;
  EXPECT_EQ(f.pack(capped).first, f.uncached());
  EXPECT_EQ(files_named(f.cache, ".stream"), 1u) << "a cap of 0 keeps nothing but the look-alike";
  EXPECT_TRUE(fs::exists(named_like_one));
}

TEST(CompressionCache, TheDefaultFolderFollowsTheBaseDirectorySpecification) {
  struct EnvCase {
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    const char* expected;
  };
  const EnvCase cases[] = {
      {"/x/cache", "/home/u", "/x/cache/corvanta"},
      {nullptr, "/home/u", "/home/u/.cache/corvanta"},
      {"", "/home/u", "/home/u/.cache/corvanta"},
      {"relative/cache", "/home/u", "/home/u/.cache/corvanta"},  // a relative value is ignored
      {nullptr, nullptr, ""},
      {nullptr, "", ""},
  };
  const char* saved_xdg = std::getenv("XDG_CACHE_HOME");
  const char* saved_home = std::getenv("HOME");
  std::optional<std::string> xdg_before = saved_xdg ? std::optional<std::string>(saved_xdg) : std::nullopt;
  std::optional<std::string> home_before = saved_home ? std::optional<std::string>(saved_home) : std::nullopt;
  auto set = [](const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  };
  for (const EnvCase& c : cases) {
    set("XDG_CACHE_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(default_cache_folder(), fs::path(c.expected))
        << "XDG_CACHE_HOME=" << (c.xdg ? c.xdg : "(unset)") << " HOME=" << (c.home ? c.home : "(unset)");
  }
  set("XDG_CACHE_HOME", xdg_before ? xdg_before->c_str() : nullptr);
  set("HOME", home_before ? home_before->c_str() : nullptr);
}

// Through the command line: no cache, a cold one, a warm one, and the
// warm one after a change, all the archive packed without a cache.
TEST(CompressionCache, TheProgramWritesTheSameBytesWithAndWithoutTheCache) {
  Fixture f;
  const std::string app = f.app.string();
  auto pack = [&](const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> args{"pack", app, "-o", (f.tree.root() / name).string(), "--quality", "5"};
    args.insert(args.end(), extra.begin(), extra.end());
    CliResult result = run_program(args, f.tree.root());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(without_summary(result.err, f.tree.root() / name), "");
    return read_bytes(f.tree.root() / name);
  };
  const std::string cache = (f.tree.root() / "cli-cache").string();
  Bytes none = pack("none.bin", {"--no-cache"});
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_EQ(pack("cold.bin", {"--cache", cache}), none);
  EXPECT_EQ(files_named(cache, ".stream"), 5u);
  EXPECT_EQ(pack("warm.bin", {"--cache=" + cache}), none);
  // The last of --cache and --no-cache counts.
  EXPECT_EQ(pack("last.bin", {"--cache", (f.tree.root() / "unused").string(), "--no-cache"}), none);
  EXPECT_FALSE(fs::exists(f.tree.root() / "unused"));

  write_bytes(f.app / "lib/one.dll", random_bytes(3001, 3));
  Bytes changed_none = pack("changed-none.bin", {"--no-cache"});
  EXPECT_NE(changed_none, none);
  EXPECT_EQ(pack("changed-warm.bin", {"--cache", cache}), changed_none);
  EXPECT_EQ(files_named(cache, ".stream"), 6u);

  CliResult empty = run_cli({"pack", app, "-o", (f.tree.root() / "x.bin").string(), "--cache="});
  EXPECT_EQ(empty.status, 2);
  EXPECT_NE(empty.err.find("--cache: needs a folder"), std::string::npos) << empty.err;
}

}  // namespace
}  // namespace corvanta::pack
