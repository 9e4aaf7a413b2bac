// diff: a table of (old tree, new tree) and the lines that tell what the
// next start does, with paths matched as Windows matches them; inputs that
// verify refuses are refused by name.
#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

#include "md5.hpp"
#include "pack_test_tree.hpp"

namespace corvanta::pack::test {
namespace {

struct File {
  std::string path;
  std::string content;
};

Bytes archive_of(const std::vector<File>& files, std::string_view launch) {
  std::vector<HandRecord> records;
  for (const File& f : files) {
    Bytes content(f.content.begin(), f.content.end());
    records.push_back({f.path, brotli_stream(content), std::string(as_string_view(md5_hex(content)))});
  }
  return hand_archive(records, launch);
}

// One listed line: what happens, the bytes written, the path, a note.
std::string row(std::string_view what, std::string_view bytes, std::string_view path,
                std::string_view note = {}) {
  std::ostringstream line;
  line << std::left << std::setw(13) << what << std::right << std::setw(12) << bytes << "  " << path;
  if (!note.empty()) line << "  (" << note << ')';
  return line.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::string EXE = "MZ program";

TEST(DiffCommand, WhatTheNextStartDoes) {
  struct Case {
    const char* name;
    std::vector<File> old_files, new_files;
    std::string old_launch, new_launch;
    std::vector<std::string> expected;  // every line but the last, about --silent-install
    int status;                         // 0: the next start changes nothing; 1: it changes something
  };
  const Case cases[] = {
      {"nothing changed",
       {{".\\a.exe", EXE}, {".\\d\\x", "x"}},
       {{".\\a.exe", EXE}, {".\\d\\x", "x"}},
       ".\\a.exe",
       ".\\a.exe",
       {"launch path: .\\a.exe (unchanged)",
        "2 unchanged, 0 rewritten, 0 added, 0 left on disk: 0 bytes to write"},
       0},
      // A file OLD had stays on disk untouched: nothing to do either.
      {"one file dropped",
       {{".\\a.exe", EXE}, {".\\gone.txt", "g"}},
       {{".\\a.exe", EXE}},
       ".\\a.exe",
       ".\\a.exe",
       {row("left on disk", "", ".\\gone.txt"), "launch path: .\\a.exe (unchanged)",
        "1 unchanged, 0 rewritten, 0 added, 1 left on disk: 0 bytes to write"},
       0},
      {"one file changed, one added, one gone",
       {{".\\a.exe", EXE}, {".\\x", "old"}, {".\\gone.txt", "g"}},
       {{".\\a.exe", EXE}, {".\\x", "newer"}, {".\\d\\empty", ""}},
       ".\\a.exe",
       ".\\a.exe",
       {row("rewritten", "5", ".\\x"), row("added", "0", ".\\d\\empty"),
        row("left on disk", "", ".\\gone.txt"), "launch path: .\\a.exe (unchanged)",
        "1 unchanged, 1 rewritten, 1 added, 1 left on disk: 5 bytes to write"},
       1},
      // Windows finds a file in any letter case and any spelling of its
      // path, and a rewrite keeps the name on disk.
      {"letter case and spellings",
       {{".\\a.exe", EXE}, {".\\Data\\Foo.TXT", "f"}, {"d\\e", "e"}, {"\\k", "k"}},
       {{"a.exe", EXE}, {".\\data\\foo.txt", "f"}, {".\\.\\D\\E", "e2"}, {"./K", "k"}},
       ".\\a.exe",
       "A.EXE",
       {row("rewritten", "2", ".\\.\\D\\E", "on disk as d\\e"), "launch path: A.EXE (unchanged)",
        "3 unchanged, 1 rewritten, 0 added, 0 left on disk: 2 bytes to write"},
       1},
      {"a new launch path",
       {{".\\a.exe", EXE}},
       {{".\\a.exe", EXE}, {".\\bin\\b.exe", EXE + "!"}},
       ".\\a.exe",
       ".\\bin\\b.exe",
       {row("added", "11", ".\\bin\\b.exe"), "launch path: .\\a.exe -> .\\bin\\b.exe",
        "1 unchanged, 0 rewritten, 1 added, 0 left on disk: 11 bytes to write"},
       1},
      // The folder of OLD cannot be read as the file NEW has there: a
      // launcher stops with a fatal error and never gets further.
      {"a file where OLD has a folder",
       {{".\\a.exe", EXE}, {".\\x\\y", "y"}},
       {{".\\b.txt", "b"}, {".\\X", "x"}, {".\\z", "z"}, {".\\a.exe", EXE}},
       ".\\a.exe",
       ".\\a.exe",
       {row("added", "1", ".\\b.txt"),
        row("fails", "", ".\\X",
            "a folder of OLD stands here, holding .\\x\\y: the start ends with a fatal error, on every "
            "start, "
            "before 2 more files and the launch"),
        row("left on disk", "", ".\\x\\y"), "launch path: .\\a.exe (unchanged)",
        "0 unchanged, 0 rewritten, 1 added, 2 not reached, 1 left on disk: 1 bytes to write"},
       1},
      // A file of OLD in the way of a folder: the write fails and a
      // launcher says nothing.
      {"a folder where OLD has a file",
       {{".\\a.exe", EXE}, {".\\x", "x"}},
       {{".\\a.exe", EXE}, {".\\X\\y", "yy"}},
       ".\\a.exe",
       ".\\a.exe",
       {row("not written", "2", ".\\X\\y", "OLD's file .\\x stands where this needs a folder"),
        row("left on disk", "", ".\\x"), "launch path: .\\a.exe (unchanged)",
        "1 unchanged, 0 rewritten, 0 added, 1 not written, 1 left on disk: 0 bytes to write"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    write_bytes(tree.root() / "old.bin", archive_of(c.old_files, c.old_launch));
    write_bytes(tree.root() / "new.bin", archive_of(c.new_files, c.new_launch));
    CliResult diff =
        run_cli({"diff", (tree.root() / "old.bin").string(), (tree.root() / "new.bin").string()});
    EXPECT_EQ(diff.status, c.status) << diff.err;
    EXPECT_EQ(diff.err, "");
    std::vector<std::string> lines = lines_of(diff.out);
    ASSERT_FALSE(lines.empty());
    std::size_t all_bytes = 0;
    for (const File& f : c.new_files) all_bytes += f.content.size();
    EXPECT_EQ(lines.back(), "a --silent-install start wipes the install folder first, then writes all " +
                                std::to_string(c.new_files.size()) + " files (" + std::to_string(all_bytes) +
                                " bytes) and leaves nothing of OLD");
    lines.pop_back();
    EXPECT_EQ(lines, c.expected);
  }
}

// The bytes to write are the unpacked sizes, from decoding: a packed tree
// whose one large file changed.
TEST(DiffCommand, BytesToWriteAreUnpackedSizes) {
  TempTree tree;
  tree.file("old/corvanta.exe", windows_program());
  tree.file("old/data/big.bin", Bytes(300000, 'a'));
  tree.file("new/corvanta.exe", windows_program());
  tree.file("new/data/big.bin", Bytes(300001, 'a'));
  for (const char* side : {"old", "new"})
    ASSERT_EQ(
        run_cli({"pack", (tree.root() / side).string(), "-o", (tree.root() / side).string() + ".bin"}).status,
        0);
  CliResult diff = run_cli(
      {"diff", (tree.root() / "old.bin").string(), (tree.root() / "new.bin").string(), "--jobs", "1"});
  ASSERT_EQ(diff.status, 1) << diff.err;
  EXPECT_EQ(lines_of(diff.out).at(0), row("rewritten", "300001", ".\\data\\big.bin"));
  EXPECT_NE(diff.out.find("1 unchanged, 1 rewritten, 0 added, 0 left on disk: 300001 bytes to write\n"),
            std::string::npos)
      << diff.out;
}

TEST(DiffCommand, AnInputThatVerifyRefusesIsNamed) {
  TempTree tree;
  const fs::path good = tree.root() / "good.bin", twins = tree.root() / "twins.bin",
                 broken = tree.root() / "broken.bin";
  write_bytes(good, archive_of({{".\\a.exe", EXE}}, ".\\a.exe"));
  write_bytes(twins, archive_of({{".\\a.exe", EXE}, {".\\b", "1"}, {".\\B", "2"}}, ".\\a.exe"));
  Bytes cut = read_bytes(good);
  cut.resize(cut.size() - 15);  // into the closing tag
  write_bytes(broken, cut);
  const struct {
    fs::path old_file, new_file, blamed;
    std::string fault;
  } cases[] = {
      {twins, good, twins, "record 3 (.\\B): differs only in letter case from record 2 (.\\b)"},
      {good, twins, twins, "record 3 (.\\B): differs only in letter case"},
      {good, broken, broken, "out of range"},
      {good, tree.root() / "missing.bin", tree.root() / "missing.bin", "cannot open: No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blamed.string());
    CliResult diff = run_cli({"diff", c.old_file.string(), c.new_file.string()});
    EXPECT_EQ(diff.status, 2);  // an error, not "the start changes something"
    EXPECT_EQ(diff.out, "");
    EXPECT_EQ(diff.err.rfind("corvanta-pack: " + c.blamed.string() + ": ", 0), 0u) << diff.err;
    EXPECT_NE(diff.err.find(c.fault), std::string::npos) << diff.err;
  }
  CliResult help = run_cli({"diff", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: corvanta-pack diff OLD NEW [--jobs N] [--json]\n", 0), 0u) << help.out;
}

}  // namespace
}  // namespace corvanta::pack::test
