// The progress line: its text at several widths, and the counting behind it
// with lines drawn to a list instead of a terminal.
#include "progress.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pack_test_tree.hpp"

namespace corvanta::pack {
namespace {

struct LineCase {
  std::uint64_t done, total;
  std::size_t files_done, files;
  const char* name;
  std::size_t width;
  const char* expected;
};

TEST(Progress, TheLineShowsBytesFilesAndAsMuchOfTheNameAsFits) {
  const LineCase cases[] = {
      {0, 0, 0, 0, "", 80, "corvanta-pack: compressing 100%, 0.0 of 0.0 kB, 0/0 files"},
      {500, 2000, 1, 4, ".\\a.txt", 80, "corvanta-pack: compressing 25%, 0.5 of 2.0 kB, 1/4 files  .\\a.txt"},
      {1'234'567, 45'600'000, 12, 49, ".\\bin\\app.dll", 80,
       "corvanta-pack: compressing 2%, 1.2 of 45.6 MB, 12/49 files  .\\bin\\app.dll"},
      {3'000'000'000, 4'000'000'000, 7, 9, ".\\big.pak", 80,
       "corvanta-pack: compressing 75%, 3.0 of 4.0 GB, 7/9 files  .\\big.pak"},
      // More than the total (a file that grew, refused later) shows as all.
      {2500, 2000, 4, 4, ".\\a.txt", 80, "corvanta-pack: compressing 100%, 2.0 of 2.0 kB, 4/4 files  .\\a.txt"},
      // The name loses its start to fit in width - 1 columns.
      {500, 2000, 1, 4, ".\\data\\textures\\very-long-folder-name\\stone.png", 70,
       "corvanta-pack: compressing 25%, 0.5 of 2.0 kB, 1/4 files  ...tone.png"},
      // Cut between characters, a wide character counted as two columns.
      {500, 2000, 1, 4, ".\\\xe6\x96\x87\xe6\x9b\xb8\\\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x96\x87\xe6\x9b\xb8.txt",
       73, "corvanta-pack: compressing 25%, 0.5 of 2.0 kB, 1/4 files  ...\xe8\xaa\x9e\xe6\x96\x87\xe6\x9b\xb8.txt"},
      {500, 2000, 1, 4, ".\\caf\xc3\xa9\\na\xc3\xafve-long-name.txt", 83,
       "corvanta-pack: compressing 25%, 0.5 of 2.0 kB, 1/4 files  ...\xc3\xa9\\na\xc3\xafve-long-name.txt"},
      // Too narrow for a useful name: none; narrower still: the line cut.
      {500, 2000, 1, 4, ".\\data\\stone.png", 62, "corvanta-pack: compressing 25%, 0.5 of 2.0 kB, 1/4 files"},
      {500, 2000, 1, 4, ".\\data\\stone.png", 30, "corvanta-pack: compressing 25"},
      {500, 2000, 1, 4, ".\\data\\stone.png", 0, ""},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string line = progress_line("compressing", c.done, c.total, c.files_done, c.files, c.name, c.width);
    EXPECT_EQ(line, c.expected);
    if (c.width > 0) {
      EXPECT_LT(text_columns(line), c.width);
    }
  }
}

TEST(Progress, ColumnsCountWideSequencesAsTwo) {
  EXPECT_EQ(text_columns(""), 0u);
  EXPECT_EQ(text_columns("abc"), 3u);
  EXPECT_EQ(text_columns("caf\xc3\xa9"), 4u);              // é: one column
  EXPECT_EQ(text_columns("\xe6\x96\x87"), 2u);             // 文
  EXPECT_EQ(text_columns("\xf0\x9f\x98\x80!"), 3u);        // an emoji and '!'
}

struct Drawn {
  std::vector<std::string> lines;
  Progress::Draw draw() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

TEST(Progress, BytesCountAsCompressedAndAStreamFromTheCacheAtOnce) {
  Drawn drawn;
  {
    Progress progress("compressing", 3, 10'000, drawn.draw(), std::chrono::milliseconds(0), [] { return 200u; });
    progress.add(1000, ".\\a.bin");
    progress.add(2000, ".\\a.bin");
    progress.file_done(0, ".\\a.bin");
    EXPECT_EQ(progress.bytes_done(), 3000u);
    EXPECT_EQ(progress.files_done(), 1u);
    progress.file_done(5000, ".\\cached.bin");  // from the cache: whole at once
    EXPECT_EQ(progress.bytes_done(), 8000u);
    progress.add(2000, ".\\c.bin");
    progress.file_done(0, ".\\c.bin");
    EXPECT_EQ(progress.bytes_done(), 10'000u);
    EXPECT_EQ(progress.files_done(), 3u);
  }
  const std::vector<std::string> expected{
      "corvanta-pack: compressing 10%, 1.0 of 10.0 kB, 0/3 files  .\\a.bin",
      "corvanta-pack: compressing 30%, 3.0 of 10.0 kB, 0/3 files  .\\a.bin",
      "corvanta-pack: compressing 30%, 3.0 of 10.0 kB, 1/3 files  .\\a.bin",
      "corvanta-pack: compressing 80%, 8.0 of 10.0 kB, 2/3 files  .\\cached.bin",
      "corvanta-pack: compressing 100%, 10.0 of 10.0 kB, 2/3 files  .\\c.bin",
      "corvanta-pack: compressing 100%, 10.0 of 10.0 kB, 3/3 files  .\\c.bin",
      "",  // the line cleared at the end
  };
  EXPECT_EQ(drawn.lines, expected);
}

TEST(Progress, AtAModestRateTheFirstAndLastLinesAreDrawnAndTheCountsStayExact) {
  Drawn drawn;
  constexpr int THREADS = 4, FILES_EACH = 50, CHUNKS = 20;
  {
    Progress progress("compressing", THREADS * FILES_EACH, std::uint64_t{THREADS} * FILES_EACH * CHUNKS * 100,
                      drawn.draw(), std::chrono::hours(1), [] { return 100u; });
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&, t] {
        for (int f = 0; f < FILES_EACH; ++f) {
          std::string name = std::to_string(t * FILES_EACH + f) + ".bin";
          for (int c = 0; c < CHUNKS; ++c) progress.add(100, name);
          progress.file_done(0, name);
        }
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(progress.bytes_done(), std::uint64_t{THREADS} * FILES_EACH * CHUNKS * 100);
    EXPECT_EQ(progress.files_done(), std::size_t{THREADS} * FILES_EACH);
  }
  // An hour between lines: only the first, the last (every file done) and
  // the clearing.
  ASSERT_EQ(drawn.lines.size(), 3u);
  EXPECT_NE(drawn.lines[0].find("compressing 0%, 0.1 of 400.0 kB, 0/200 files"), std::string::npos) << drawn.lines[0];
  EXPECT_NE(drawn.lines[1].find("compressing 100%, 400.0 of 400.0 kB, 200/200 files  "), std::string::npos) << drawn.lines[1];
  EXPECT_EQ(drawn.lines[2], "");
}

TEST(Progress, NothingIsDrawnWhenNotEnabledOrNothingHappened) {
  Drawn drawn;
  { Progress idle("compressing", 2, 100, drawn.draw(), std::chrono::milliseconds(0), [] { return 80u; }); }
  EXPECT_TRUE(drawn.lines.empty()) << "a progress that saw no work still drew";
  // Disabled (standard error not a terminal): a pack says nothing but its
  // warnings and its summary line.
  test::TempTree tree;
  tree.file("app/corvanta.exe");
  tree.file("app/data.bin", test::random_bytes(300000, 7));
  const test::CliResult packed = test::run_cli({"pack", (tree.root() / "app").string(), "-o", (tree.root() / "a.bin").string(),
                                    "--no-cache", "--quality", "1"});
  EXPECT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(test::without_summary(packed.err, tree.root() / "a.bin"), "");
}

}  // namespace
}  // namespace corvanta::pack
