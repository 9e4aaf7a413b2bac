// The packer's walk of an application folder: record order, the refusals
// (each named, each leaving the output as it was and no temporary behind),
// the empty-folder warning, and files that change while being packed.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <optional>

#include "archive_writer.hpp"
#include "pack_error.hpp"
#include "pack_test_tree.hpp"
#include "text.hpp"
#include "tree_scan.hpp"

namespace corvanta::pack::test {
namespace {

// Keeps the scan's own order, so comparing the result with an expected vector checks both which
// files were found and how they were sorted.
std::vector<std::string> archive_paths(const TreeScan& scan) {
  std::vector<std::string> paths;
  for (const SourceFile& f : scan.files) paths.push_back(f.archive_path);
  return paths;
}

// The paths are created in a jumbled order, so the expected order has to come from the scan and
// not from the order of creation.
TEST(TreeScan, OrderFilesBeforeFoldersEachSortedUpperCase) {
  TempTree tree;
  for (const char* path :
       {"corvanta.exe", "b.dll", "Abc.dll", "a_b.dll", "AB.dll", "Z", "_z", "data/zeta.txt", "data/Alpha.txt",
        "data/sub_b/x", "data/subA/y", "data/Sub/z", "Data2/a", "lib/one", "aa/deep/er/f"})
    tree.file(path);
  // The fold decides several places. Compared byte by byte, Z (0x5A) would come before a_b.dll
  // (0x61), and Data2 before aa. A folder is finished, subfolders included, before the next
  // begins: all of data precedes Data2, and inside data the keys run SUB, SUBA, SUB_B.
  const std::vector<std::string> expected = {
      ".\\AB.dll",  // "AB." < "ABC": '.' sorts before letters
      ".\\Abc.dll",
      ".\\a_b.dll",  // '_' after every letter once folded to upper case
      ".\\b.dll",
      ".\\corvanta.exe",
      ".\\Z",
      ".\\_z",
      ".\\aa\\deep\\er\\f",  // folders after all files of the root
      ".\\data\\Alpha.txt",
      ".\\data\\zeta.txt",
      ".\\data\\Sub\\z",
      ".\\data\\subA\\y",
      ".\\data\\sub_b\\x",
      ".\\Data2\\a",
      ".\\lib\\one",
  };
  EXPECT_EQ(archive_paths(scan_tree(tree.root())), expected);
}

TEST(TreeScan, NonAsciiNamesSortByTheirUpperCase) {
  TempTree tree;
  // é folds to É (U+00C9) and sorts after Z; ä folds to Ä, a prefix of ÄH.
  for (const char* path : {"\xC3\xA9t\xC3\xA9", "zed", "\xC3\xA4", "\xC3\x84h"}) tree.file(path);
  // The folded keys are ZED, Ä, ÄH, ÉTÉ. The middle two show that folding took place: as raw
  // bytes, \xC3\x84 sorts before \xC3\xA4, which would put Äh ahead of ä.
  const std::vector<std::string> expected = {".\\zed", ".\\\xC3\xA4", ".\\\xC3\x84h", ".\\\xC3\xA9t\xC3\xA9"};
  EXPECT_EQ(archive_paths(scan_tree(tree.root())), expected);
}

// Five folders here hold no file at any depth, but cache/a and cache/a/b are covered by the
// warning for cache, which leaves three. The folder data gets none of its own, because it holds x.
TEST(TreeScan, EmptyFoldersAreLeftOutWithOneWarningForTheTopmost) {
  TempTree tree;
  tree.file("corvanta.exe");
  tree.folder("cache/a/b");
  tree.folder("logs");
  tree.file("data/x");
  tree.folder("data/empty");
  TreeScan scan = scan_tree(tree.root());
  EXPECT_EQ(archive_paths(scan), (std::vector<std::string>{".\\corvanta.exe", ".\\data\\x"}));
  // A fatal assertion, since the lines below index the vector. They also expect the warnings in
  // sorted order: cache, data/empty, logs.
  ASSERT_EQ(scan.warnings.size(), 3u);
  // The colon after the path matters: without it, a warning about cache/a/b would match as well.
  EXPECT_NE(scan.warnings[0].find((tree.root() / "cache").string() + ":"), std::string::npos)
      << scan.warnings[0];
  EXPECT_NE(scan.warnings[1].find((tree.root() / "data" / "empty").string()), std::string::npos);
  EXPECT_NE(scan.warnings[2].find((tree.root() / "logs").string()), std::string::npos);
}

// One way to make packing fail. The members with defaults come last, so a case lists only as many
// of them as it needs.
struct Refusal {
  const char* name;
  std::function<void(const TempTree&)> build;  // the tree under app/, beside the good files
  // Left empty where a setting is at fault and there is no file to name; the path check is then
  // skipped.
  std::string offender;                        // the path, relative to app/, the report must name
  const char* why;                             // a word of the reason
  void (*adjust)(PackSettings&) = nullptr;     // settings other than the defaults
  bool needs_non_root = false;
  // The default lies beside app/, outside the packed folder; one case moves it inside to provoke
  // that refusal.
  std::string output = "out.bin";  // relative to the fixture's root
};

constexpr uid_t NOBODY = 65534;

// What `attempt` returns when run as an unprivileged user, for whom file
// modes count (root reads every file and folder whatever its mode), in a
// child process; nothing when that user cannot be taken.
std::optional<std::string> as_nobody(const std::function<std::string()>& attempt) {
  int ends[2];
  if (::pipe(ends) != 0) return std::nullopt;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(1);
    const std::string said = attempt();
    ::_exit(::write(ends[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 2);
  }
  ::close(ends[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return said;
}

// Binding to a path creates a file system entry that outlives the descriptor, so the scan still
// meets a socket after the close. The return type must be void for ASSERT_EQ to compile here.
void make_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);
}

TEST(TreeScan, RefusalsNameTheOffenderAndLeaveTheOutputAlone) {
  const Refusal cases[] = {
      {"symlink to a file",
       [](const TempTree& t) { fs::create_symlink("corvanta.exe", t.root() / "app/link.exe"); }, "link.exe",
       "symbolic link"},
      {"symlink to a folder",
       [](const TempTree& t) { fs::create_directory_symlink("/usr", t.root() / "app/data/usr"); }, "data/usr",
       "symbolic link"},
      {"dangling symlink", [](const TempTree& t) { fs::create_symlink("nowhere", t.root() / "app/gone"); },
       "gone", "symbolic link"},
      {"named pipe", [](const TempTree& t) { ::mkfifo((t.root() / "app/data/pipe").c_str(), 0600); },
       "data/pipe", "pipe"},
      {"socket", [](const TempTree& t) { make_socket(t.root() / "app/sock"); }, "sock", "socket"},
      {"colon", [](const TempTree& t) { t.file("app/data/a:b"); }, "data/a:b", "':'"},
      {"backslash", [](const TempTree& t) { t.file("app/a\\b"); }, "a\\b", "'\\'"},
      {"question mark in a folder name", [](const TempTree& t) { t.file("app/what?/f"); }, "what?", "'?'"},
      {"control character", [](const TempTree& t) { t.file("app/bell\x07"); }, "bell\x07", "control"},
      {"trailing dot", [](const TempTree& t) { t.file("app/data/readme."); }, "data/readme.", "dot"},
      {"trailing space on a folder", [](const TempTree& t) { t.file("app/docs /f"); }, "docs ", "space"},
      {"device name", [](const TempTree& t) { t.file("app/data/CON"); }, "data/CON", "reserved"},
      {"device name with extension", [](const TempTree& t) { t.file("app/nul.txt"); }, "nul.txt", "reserved"},
      {"superscript port", [](const TempTree& t) { t.file("app/com\xC2\xB2.log"); }, "com\xC2\xB2.log",
       "reserved"},
      {"ill-formed UTF-8", [](const TempTree& t) { t.file("app/data/\xFF\xFE"); }, "data/\xFF\xFE", "UTF-8"},
      {"case clash of files",
       [](const TempTree& t) {
         t.file("app/data/ReadMe");
         t.file("app/data/README");
       },
       "data/ReadMe", "letter case"},
      {"case clash of file and folder", [](const TempTree& t) { t.file("app/Data"); }, "Data", "letter case"},
      {"case clash beyond ASCII",
       [](const TempTree& t) {
         t.file("app/\xC3\xA9");
         t.file("app/\xC3\x89");
       },
       "\xC3\xA9", "letter case"},
      {"launch path names no record", [](const TempTree&) {}, "", "names no file",
       [](PackSettings& s) { s.launch_path = "bin/app.exe"; }},
      {"launch path in another case", [](const TempTree&) {}, "", "did you mean .\\corvanta.exe",
       [](PackSettings& s) { s.launch_path = ".\\CORVANTA.EXE"; }},
      {"launch path outside the tree", [](const TempTree&) {}, "", "not a relative path",
       [](PackSettings& s) { s.launch_path = "../corvanta.exe"; }},
      {"stream past its length field",
       [](const TempTree& t) { t.file("app/data/noise.bin", random_bytes(4096, 7)); }, "data/noise.bin",
       "32-bit length", [](PackSettings& s) { s.max_stream_bytes = 1000; }},
      {"path past its length field", [](const TempTree& t) { t.file("app/data/a-rather-long-name.txt"); },
       "data/a-rather-long-name.txt", "32-bit length", [](PackSettings& s) { s.max_path_bytes = 20; }},
      {"output inside the folder", [](const TempTree&) {}, "data/out.bin", "lies inside APP_DIR",
       nullptr, false, "app/data/out.bin"},
      {"unreadable file", [](const TempTree& t) { ::chmod(t.file("app/data/secret").c_str(), 0); },
       "data/secret", "Permission denied", nullptr, true},
      {"unreadable folder", [](const TempTree& t) { ::chmod(t.folder("app/locked").c_str(), 0); }, "locked",
       "Permission denied", nullptr, true},
  };
  CasesNotRun not_run;
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.file("app/corvanta.exe");
    tree.file("app/data/x.dat", random_bytes(50000, 1));
    c.build(tree);
    fs::path output = tree.root() / c.output;
    write_bytes(output, {'o', 'l', 'd'});
    const std::vector<std::string> before = names_in(output.parent_path());

    // The refusal's text; empty when nothing was refused.
    auto attempt = [&]() -> std::string {
      try {
        PackSettings settings;
        if (c.adjust) c.adjust(settings);
        write_archive(scan_tree(tree.root() / "app"), settings, output);
      } catch (const PackError& e) {
        return e.what();
      }
      return "";
    };
    std::string error;
    if (c.needs_non_root && ::geteuid() == 0) {
      ::chmod(tree.root().c_str(), 0777);  // the fixture's folder, where the output goes, is root's alone
      std::optional<std::string> said = as_nobody(attempt);
      if (!said) {
        not_run.add(c.name, "running as root, which reads anything, and user " + std::to_string(NOBODY) +
                                " cannot be taken or cannot reach " + tree.root().string());
        continue;
      }
      error = *said;
    } else {
      error = attempt();
    }
    ASSERT_FALSE(error.empty()) << "not refused";
    if (!c.offender.empty()) {
      EXPECT_NE(error.find((tree.root() / "app" / c.offender).string()), std::string::npos) << error;
    }
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    EXPECT_EQ(read_bytes(output), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(names_in(output.parent_path()), before);
  }
  if (!not_run.empty()) GTEST_SKIP() << not_run.text();
}

// Names that forge or hide lines wherever they are shown: each character at
// the start, in the middle and at the end of a file name, in a folder name,
// and in the launch path. The refusal names the file escaped (as it is, the
// name would forge or reorder the refusal's own line) and writes nothing.
// The joiners of real words and emoji are packed.
TEST(TreeScan, NamesThatForgeOrHideLinesAreRefusedNamingTheFileEscaped) {
  const char32_t refused[] = {0x2028, 0x2029, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066,
                              0x2067, 0x2068, 0x2069, 0xFEFF, 0x061C, 0x200E, 0x200F};
  for (char32_t code : refused) {
    std::string c, hex = "0000";
    append_utf8(c, code);
    std::snprintf(hex.data(), hex.size() + 1, "%04X", static_cast<unsigned>(code));
    std::string lower = hex;
    for (char& h : lower) h = static_cast<char>(std::tolower(static_cast<unsigned char>(h)));
    while (lower.size() > 1 && lower[0] == '0') lower.erase(0, 1);
    const std::string e = "\\u{" + lower + "}";
    struct Case {
      const char* where;
      std::string file;      // made under app/
      std::string shown;     // the path after app/, as the refusal shows it
      std::string launch;    // the launch path, when it is the offender
    };
    const Case cases[] = {
        {"start", c + "x.txt", e + "x.txt", {}},
        {"middle", "skip " + c + "executing C.txt", "skip " + e + "executing C.txt", {}},
        {"end", "report.txt" + c, "report.txt" + e, {}},
        {"folder", "data" + c + "/x.txt", "data" + e, {}},
        {"launch path", "", "", ".\\report" + c + "txt.exe"},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE("U+" + hex + " " + k.where);
      TempTree tree;
      tree.file("app/corvanta.exe");
      if (!k.file.empty()) tree.file("app/" + k.file);
      const fs::path output = tree.root() / "out.bin";
      write_bytes(output, {'o', 'l', 'd'});
      std::string error;
      try {
        PackSettings settings;
        if (!k.launch.empty()) settings.launch_path = k.launch;
        write_archive(scan_tree(tree.root() / "app"), settings, output);
      } catch (const PackError& e) {
        error = e.what();
      }
      const std::string why = ": it holds U+" + hex + ", ";
      if (k.launch.empty())
        EXPECT_EQ(error.rfind("\"" + (tree.root() / "app").string() + "/" + k.shown + "\"" + why, 0), 0u) << error;
      else
        EXPECT_EQ(error.rfind("--launch \".\\\\report" + e + "txt.exe\"" + why, 0), 0u) << error;
      EXPECT_EQ(read_bytes(output), (Bytes{'o', 'l', 'd'}));
      EXPECT_EQ(names_in(tree.root()), (std::vector<std::string>{"app", "out.bin"}));
    }
  }
  TempTree tree;
  tree.file("app/corvanta.exe");
  tree.file("app/\xF0\x9F\x91\xA9\u200D\xF0\x9F\x92\xBB.txt");
  tree.file("app/mi\u200Cr/x.txt");
  EXPECT_EQ(archive_paths(scan_tree(tree.root() / "app")),
            (std::vector<std::string>{".\\corvanta.exe", ".\\\xF0\x9F\x91\xA9\u200D\xF0\x9F\x92\xBB.txt",
                                      ".\\mi\u200Cr\\x.txt"}));
}

// An empty folder among files only earns a warning, but a tree with no file at all is an error.
// The second folder shows that nested folders do not count as content.
TEST(TreeScan, FoldersWithoutAnyFileAreRefused) {
  TempTree tree;
  tree.folder("empty");
  tree.folder("only_folders/a/b");
  for (const char* app : {"empty", "only_folders"}) {
    try {
      scan_tree(tree.root() / app);
      ADD_FAILURE() << app << ": not refused";
    } catch (const PackError& e) {
      EXPECT_NE(std::string(e.what()).find((tree.root() / app).string() + ": holds no files"),
                std::string::npos)
          << e.what();
    }
  }
}

// The scan records the files and write_archive reads them later; each case alters one file in
// between, and the write has to notice.
TEST(TreeScan, FilesChangedAfterTheScanAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    const char* why;
  };
  const Case cases[] = {
      {"grew", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }, "grew"},
      {"shrank", [](const fs::path& p) { fs::resize_file(p, 10); }, "shrank"},
      {"vanished", [](const fs::path& p) { fs::remove(p); }, "vanished"},
      {"became a link",
       [](const fs::path& p) {
         // The old file goes first, because create_symlink fails on a path that exists.
         fs::remove(p);
         fs::create_symlink("/etc/hostname", p);
       },
       "symbolic link"},
      {"replaced, same size",
       [](const fs::path& p) {
         // The new file is written while the old one still exists, so the two cannot share an
         // inode number, as they might after a delete and re-create. Path and size stay the same
         // after the rename.
         write_bytes(p.string() + ".new", random_bytes(3000, 2));
         fs::rename(p.string() + ".new", p);
       },
       "replaced"},
      {"rewritten in place, same size",
       [](const fs::path& p) {
         // Opening for both in and out does not truncate, so the file keeps its identity and its
         // 3000 bytes while the first seven change.
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.write("changed", 7);
         // Closed before the time stamp is set, since a later flush would overwrite it with the
         // current time.
         f.close();
         // A time stamp certainly distinct from the one listed.
         fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
       },
       "changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.file("app/corvanta.exe");
    fs::path victim = tree.file("app/data/victim.bin", random_bytes(3000, 1));
    // Outside the try block, so that an error from the scan itself fails the test and is not taken
    // for the expected refusal.
    TreeScan scan = scan_tree(tree.root() / "app");
    c.change(victim);
    fs::path output = tree.root() / "out.bin";
    try {
      write_archive(scan, {}, output);
      ADD_FAILURE() << "not refused";
    } catch (const PackError& e) {
      EXPECT_NE(std::string(e.what()).find(victim.string() + ": "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
    // No output existed beforehand, so a refused write must not leave even a partial one.
    EXPECT_FALSE(fs::exists(output));
  }
}

TEST(TreeScan, AFailedRenameLeavesTheTargetAndNoTemporary) {
  TempTree tree;
  tree.file("app/corvanta.exe");
  // The archive is written and checked, then cannot replace a folder.
  fs::path output = tree.folder("out.bin");
  // Gives the folder content, so the last check can show that the failed rename left it intact.
  tree.file("out.bin/keep", "kept");
  // The output's parent is the tree's root, so a temporary left there after the failed rename
  // would change this list.
  const std::vector<std::string> before = names_in(tree.root());
  EXPECT_THROW(write_archive(scan_tree(tree.root() / "app"), {}, output), PackError);
  EXPECT_EQ(names_in(tree.root()), before);
  EXPECT_EQ(read_bytes(output / "keep"), (Bytes{'k', 'e', 'p', 't'}));
}

}  // namespace
}  // namespace corvanta::pack::test
