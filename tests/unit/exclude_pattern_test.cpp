// The exclusion patterns (--exclude, --exclude-from) and the scan that
// applies them and follows links (--follow-links): what each pattern form
// matches, the patterns refused, the --exclude-from file's lines, and each
// kind of link.
#include <gtest/gtest.h>

#include "archive_writer.hpp"
#include "exclude_pattern.hpp"
#include "pack_error.hpp"
#include "pack_test_tree.hpp"
#include "tree_scan.hpp"
#include "windows_names.hpp"

namespace corvanta::pack::test {
namespace {

// "a/b/c" as the scan hands it: each name folded.
std::vector<std::u32string> path_of(std::string_view text) {
  std::vector<std::u32string> names;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('/'), text.size());
    names.push_back(folded_key(text.substr(0, end)));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return names;
}

ExcludePattern pattern(std::string_view text) {
  std::string problem;
  std::optional<ExcludePattern> parsed = ExcludePattern::parse(text, problem);
  if (!parsed) ADD_FAILURE() << text << ": " << problem;
  return parsed.value_or(*ExcludePattern::parse("-", problem));
}

TEST(ExcludePattern, EachFormMatchesWhatItsRuleSays) {
  struct Case {
    const char* pattern;
    const char* path;
    bool is_folder;
    bool matches;
  };
  const Case cases[] = {
      // One name: at any depth.
      {"*.pdb", "app.pdb", false, true},
      {"*.pdb", "bin/deep/app.pdb", false, true},
      {"*.pdb", "app.pdb.txt", false, false},
      {"*.pdb", "APP.PDB", false, true},  // either case, as Windows compares
      {"\xC3\xA9*", "\xC3\x89T\xC3\x89", false, true},
      {"?.txt", "a.txt", false, true},
      {"?.txt", "\xE6\x97\xA5.txt", false, true},  // one character, three bytes
      {"?.txt", "ab.txt", false, false},
      {"*", "anything/at/all", false, true},
      {"*a*b*c*", "xxaxxbxxcxx", false, true},
      {"*a*b*c*", "xxaxxcxxbxx", false, false},
      // Brackets.
      {"[ab].txt", "b.txt", false, true},
      {"[ab].txt", "c.txt", false, false},
      {"[a-c].txt", "B.txt", false, true},
      {"[!a-c].txt", "d.txt", false, true},
      {"[^a-c].txt", "a.txt", false, false},
      {"[]x].txt", "].txt", false, true},
      {"[!]].txt", "].txt", false, false},
      // A separator anchors the pattern at APP_DIR.
      {"docs/*.md", "docs/a.md", false, true},
      {"docs/*.md", "sub/docs/a.md", false, false},
      {"docs/*.md", "docs/deeper/a.md", false, false},
      {"/build", "build", true, true},
      {"/build", "src/build", true, false},
      {"docs\\*.md", "docs/a.md", false, true},  // '\' separates too
      {"a//b", "a/b", false, true},
      // A trailing separator: folders only, at any depth when one name.
      {".git/", ".git", true, true},
      {".git/", "vendor/lib/.git", true, true},
      {".git/", ".git", false, false},
      {"data/", "data", false, false},
      // ** at the start, in the middle, at the end, alone.
      {"**/x", "x", false, true},
      {"**/x", "a/b/x", false, true},
      {"a/**/x", "a/x", false, true},
      {"a/**/x", "a/b/c/x", false, true},
      {"a/**/x", "b/a/x", false, false},
      {"a/**", "a/b", false, true},
      {"a/**", "a/b/c", false, true},
      {"a/**", "a", true, false},  // what a holds, not a
      {"**", "anything", false, true},
      {"a**b", "axxb", false, true},  // within a name: one *
      {"a**b", "a/b", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pattern(c.pattern).matches(path_of(c.path), c.is_folder), c.matches)
        << c.pattern << " on " << c.path << (c.is_folder ? " (folder)" : "");
}

TEST(ExcludePattern, RefusesPatternsThatCannotMeanWhatTheySay) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "empty"},
      {"/", "APP_DIR itself"},
      {"//\\", "APP_DIR itself"},
      {"..", "'..'"},
      {"a/../b", "'..'"},
      {"./a", "'.'"},
      {"[ab", "no closing"},
      {"[]", "no closing"},
      {"[a/b]", "no closing"},  // a bracket cannot hold a separator
      {"\xFF*.txt", "not UTF-8"},
      {"\xC0\xAF", "not UTF-8"},  // an overlong '/'
  };
  for (const auto& [text, why] : cases) {
    std::string problem;
    EXPECT_FALSE(ExcludePattern::parse(text, problem)) << text;
    EXPECT_NE(problem.find(why), std::string::npos) << text << ": " << problem;
  }
}

TEST(ExcludePattern, AbsolutePathsAreAnchoredAndMatchNothingInside) {
  // "/home/me/app/a.pdb" is read relative to APP_DIR, like "/build": it
  // matches only home/me/app/a.pdb there (the scan warns it left nothing out).
  EXPECT_FALSE(pattern("/home/me/app/a.pdb").matches(path_of("a.pdb"), false));
  EXPECT_TRUE(pattern("/home/me/app/a.pdb").matches(path_of("home/me/app/a.pdb"), false));
}

TEST(ExcludePattern, LongPatternsTakeTimeInProportionNotPowers) {
  // 2,000 stars against a name of 10,000 characters, and 500 `**` against a
  // path of 200 names: a pattern matcher that backtracks per star would not
  // end. The walk costs at most pattern x text.
  std::string stars;
  for (int i = 0; i < 2000; ++i) stars += "*a";
  stars += "*b";
  EXPECT_FALSE(pattern(stars).matches({std::u32string(10000, U'A')}, false));
  EXPECT_TRUE(pattern(stars).matches({std::u32string(10000, U'A') + U"B"}, false));
  std::string globstars;
  for (int i = 0; i < 500; ++i) globstars += "**/";
  globstars += "x";
  std::vector<std::u32string> deep(200, U"D");
  EXPECT_FALSE(pattern(globstars).matches(deep, false));
  deep.push_back(U"X");
  EXPECT_TRUE(pattern(globstars).matches(deep, false));
  EXPECT_TRUE(pattern(std::string(100000, 'a')).matches({std::u32string(100000, U'A')}, false));
}

TEST(ExcludeFrom, LinesCommentsBlanksAndLineEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> patterns;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"blank lines only", "\n\n \t\r\n", {}},
      {"comments", "# build output\n*.pdb\n  # not a comment: leading space\n",
       {"*.pdb", "  # not a comment: leading space"}},
      {"CRLF", "*.pdb\r\n.git/\r\n", {"*.pdb", ".git/"}},
      {"no final newline", "*.pdb\n.git/", {"*.pdb", ".git/"}},
      {"trailing spaces and tabs", "*.pdb \t \n", {"*.pdb"}},
      {"byte-order mark", "\xEF\xBB\xBF*.pdb\n", {"*.pdb"}},
  };
  for (const Case& c : cases) {
    std::string problem;
    std::optional<std::vector<ExcludeRule>> rules = exclude_rules_from(c.text, "list", problem);
    ASSERT_TRUE(rules) << c.name << ": " << problem;
    std::vector<std::string> got;
    for (const ExcludeRule& rule : *rules) got.push_back(rule.pattern.text());
    EXPECT_EQ(got, c.patterns) << c.name;
  }
  std::string problem;
  EXPECT_FALSE(exclude_rules_from("*.pdb\n\n[oops\n", "list", problem));
  EXPECT_NE(problem.find("list:3: \"[oops\""), std::string::npos) << problem;
}

std::vector<std::string> archive_paths(const TreeScan& scan) {
  std::vector<std::string> paths;
  for (const SourceFile& f : scan.files) paths.push_back(f.archive_path);
  return paths;
}

ScanRules excluding(std::initializer_list<const char*> patterns, bool follow_links = false) {
  ScanRules rules;
  for (const char* text : patterns) rules.exclude.push_back({pattern(text), "--exclude", true});
  rules.follow_links = follow_links;
  return rules;
}

TEST(TreeScanExclusions, LeftOutEntriesAreNeverLookedAtAndCounted) {
  TempTree tree;
  tree.file("app/corvanta.exe");
  tree.file("app/corvanta.pdb");
  tree.file("app/lib/x.PDB");
  tree.file("app/.git/objects/ab/cd");
  tree.file("app/.git/HEAD");
  tree.file("app/tests/data/CON");  // a name Windows cannot hold: left out, not refused
  tree.file("app/tests/data/\xFF");
  ::mkfifo((tree.root() / "app/tests/pipe").c_str(), 0600);
  tree.file("app/docs/keep.txt");
  const TreeScan scan = scan_tree(tree.root() / "app", excluding({"*.pdb", ".git/", "/tests"}));
  EXPECT_EQ(archive_paths(scan), (std::vector<std::string>{".\\corvanta.exe", ".\\docs\\keep.txt"}));
  EXPECT_EQ(scan.files_left_out, 2u);    // corvanta.pdb, lib/x.PDB
  EXPECT_EQ(scan.folders_left_out, 2u);  // .git, tests
  EXPECT_TRUE(scan.warnings.empty()) << scan.warnings[0];  // lib, emptied on purpose, gets no warning
}

TEST(TreeScanExclusions, WarnsOfAPatternThatLeftNothingOutAndRefusesAnEmptiedTree) {
  TempTree tree;
  tree.file("app/corvanta.exe");
  const TreeScan scan = scan_tree(tree.root() / "app", excluding({"/home/me/app/*.pdb"}));
  ASSERT_EQ(scan.warnings.size(), 1u);
  EXPECT_NE(scan.warnings[0].find("\"/home/me/app/*.pdb\": left nothing out"), std::string::npos) << scan.warnings[0];
  try {
    scan_tree(tree.root() / "app", excluding({"**"}));
    FAIL() << "a tree with every file left out was taken";
  } catch (const PackError& error) {
    EXPECT_NE(std::string(error.what()).find("leave out 1 files and 0 folders"), std::string::npos) << error.what();
  }
}

TEST(TreeScanLinks, FollowedInsideRefusedOutsideDanglingOrInALoop) {
  TempTree outside;
  outside.file("secret.txt", "secret");
  struct Case {
    const char* name;
    void (*make)(const TempTree&, const fs::path& outside);
    const char* culprit;  // empty: taken
    const char* why;
  };
  const Case cases[] = {
      {"file inside", [](const TempTree& t, const fs::path&) { fs::create_symlink("data/a.txt", t.root() / "app/link.txt"); },
       "", ""},
      {"folder inside",
       [](const TempTree& t, const fs::path&) { fs::create_directory_symlink("../data", t.root() / "app/bin/data"); }, "",
       ""},
      {"chain of links",
       [](const TempTree& t, const fs::path&) {
         fs::create_symlink("step2", t.root() / "app/step1");
         fs::create_symlink("data/a.txt", t.root() / "app/step2");
       },
       "", ""},
      {"file outside",
       [](const TempTree& t, const fs::path& o) { fs::create_symlink(o / "secret.txt", t.root() / "app/s.txt"); },
       "app/s.txt", "outside APP_DIR"},
      {"relative path out",
       [](const TempTree& t, const fs::path&) { fs::create_symlink("../outer.txt", t.root() / "app/o.txt"); },
       "app/o.txt", "outside APP_DIR"},
      {"the output, outside",
       [](const TempTree& t, const fs::path&) {
         t.file("out.bin", "an earlier build");
         fs::create_symlink("../out.bin", t.root() / "app/out.bin");
       },
       "app/out.bin", "outside APP_DIR"},
      {"dangling", [](const TempTree& t, const fs::path&) { fs::create_symlink("nowhere", t.root() / "app/gone"); },
       "app/gone", "to nothing"},
      {"loop of links",
       [](const TempTree& t, const fs::path&) {
         fs::create_symlink("l2", t.root() / "app/l1");
         fs::create_symlink("l1", t.root() / "app/l2");
       },
       "app/l1", "loop of links"},
      {"folder holding the link",
       [](const TempTree& t, const fs::path&) { fs::create_directory_symlink("..", t.root() / "app/data/up"); },
       "app/data/up", "never end"},
      {"APP_DIR itself",
       [](const TempTree& t, const fs::path&) { fs::create_directory_symlink(".", t.root() / "app/self"); },
       "app/self", "never end"},
      {"named pipe inside",
       [](const TempTree& t, const fs::path&) {
         ::mkfifo((t.root() / "app/data/fifo").c_str(), 0600);
         fs::create_symlink("data/fifo", t.root() / "app/p");
       },
       "app/p", "named pipe"},
  };
  for (const Case& c : cases) {
    TempTree tree;
    tree.file("app/corvanta.exe");
    tree.file("app/data/a.txt", "content a");
    tree.file("app/bin/tool.exe");
    tree.file("outer.txt", "outer");
    c.make(tree, outside.root());
    // Not followed, every case is refused as a link (one leading to a
    // pipe included).
    try {
      scan_tree(tree.root() / "app");
      ADD_FAILURE() << c.name << ": a link was taken without --follow-links";
    } catch (const PackError& error) {
      EXPECT_NE(std::string(error.what()).find("--follow-links"), std::string::npos) << c.name << ": " << error.what();
    }
    try {
      const TreeScan scan = scan_tree(tree.root() / "app", excluding({}, true));
      EXPECT_STREQ(c.culprit, "") << c.name << ": taken";
      for (const SourceFile& file : scan.files)
        EXPECT_EQ(read_bytes(file.source).size(), file.identity.size) << c.name << ": " << file.archive_path;
    } catch (const PackError& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find((tree.root() / c.culprit).string() + ": "), std::string::npos) << c.name << ": " << what;
      EXPECT_NE(what.find(c.why), std::string::npos) << c.name << ": " << what;
    }
  }
}

TEST(TreeScanLinks, AFollowedLinkIsStoredUnderItsOwnNameWithItsTargetsContent) {
  TempTree tree;
  tree.file("app/corvanta.exe");
  tree.file("app/node_modules/pkg/bin/tool.js", "tool");
  fs::create_directories(tree.root() / "app/node_modules/.bin");
  fs::create_symlink("../pkg/bin/tool.js", tree.root() / "app/node_modules/.bin/tool");
  fs::create_directory_symlink("node_modules/pkg", tree.root() / "app/pkg");
  fs::create_symlink("/etc/passwd", tree.root() / "app/leak");
  const TreeScan scan = scan_tree(tree.root() / "app", excluding({"leak"}, true));
  EXPECT_EQ(archive_paths(scan), (std::vector<std::string>{".\\corvanta.exe", ".\\node_modules\\.bin\\tool",
                                                           ".\\node_modules\\pkg\\bin\\tool.js", ".\\pkg\\bin\\tool.js"}));
  EXPECT_EQ(read_bytes(scan.files[1].source), (Bytes{'t', 'o', 'o', 'l'}));
  // The archive holds the content: write it and check it decodes.
  PackSettings settings;
  settings.cache_dir.clear();
  settings.scan = excluding({"leak"}, true);
  const PackSummary summary = write_archive(scan, settings, tree.root() / "out.bin");
  EXPECT_EQ(summary.files, 4u);
  EXPECT_EQ(summary.files_left_out, 1u);
}

}  // namespace
}  // namespace corvanta::pack::test
