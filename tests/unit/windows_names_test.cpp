// The name rules: what Windows can store, the strict UTF-8 decoding behind
// them, the upper-case fold, 8.3 short names that can make two names one,
// and the launch path's normal form.
#include <gtest/gtest.h>

#include <random>

#include "archive_check.hpp"
#include "windows_names.hpp"
#include "pack_error.hpp"
#include "pack_test_tree.hpp"
#include "tree_scan.hpp"

namespace corvanta::pack {
namespace {

TEST(WindowsNames, WindowsNameProblems) {
  struct Case {
    std::string name;
    const char* problem;  // a word of the expected reason, or nullptr for a good name
  };
  const Case cases[] = {
      {"corvanta.exe", nullptr},
      {".hidden", nullptr},
      {"with space.txt", nullptr},
      {"caf\xC3\xA9.txt", nullptr},
      {"CONSOLE", nullptr},  // only the whole base name is reserved
      {"con_", nullptr},
      {"COM10", nullptr},
      {"LPT0.txt", nullptr},
      {"nul.", "dot"},
      {"a.", "dot"},
      {"a ", "space"},
      {"a:b", "':'"},
      {"a<b", "'<'"},
      {"a>b", "'>'"},
      {"a\"b", "'\"'"},
      {"a\\b", "'\\'"},
      {"a|b", "'|'"},
      {"a?b", "'?'"},
      {"a*b", "'*'"},
      {"tab\there", "control"},
      {std::string("nul\0x", 5), "control"},
      {"line\x1F", "control"},
      {"CON", "reserved"},
      {"prn", "reserved"},
      {"Aux.h", "reserved"},
      {"nul.txt", "reserved"},
      {"NUL.tar.gz", "reserved"},
      {"nul .txt", "reserved"},
      {"com1", "reserved"},
      {"COM9.log", "reserved"},
      {"lpt5", "reserved"},
      {"COM\xC2\xB9", "reserved"},
      {"lpt\xC2\xB3.txt", "reserved"},
      {"\xEF\xBF\xBD.txt", "U+FFFD"},  // a launcher cannot tell it from a replaced byte
      {"c1\xC2\x85", "control"},       // NEL, a C1 control
      {"nbsp\xC2\xA0", nullptr},       // past C1
      {"CONIN$", "reserved"},
      {std::string(255, 'n'), nullptr},
      {std::string(256, 'n'), "longer than the 255"},
      {"\xFF.txt", "UTF-8"},
      {"caf\xE9", "UTF-8"},   // Latin-1, not UTF-8
      {"\xC0\xAF", "UTF-8"},  // overlong '/'
  };
  for (const Case& c : cases) {
    std::optional<std::string> problem = windows_name_problem(c.name);
    if (!c.problem) {
      EXPECT_FALSE(problem) << '"' << c.name << "\": " << problem.value_or("");
    } else {
      ASSERT_TRUE(problem) << '"' << c.name << '"';
      EXPECT_NE(problem->find(c.problem), std::string::npos) << '"' << c.name << "\": " << *problem;
    }
  }
}

TEST(WindowsNames, StrictUtf8) {
  struct Case {
    std::string bytes;
    std::optional<std::u32string> code_points;
  };
  const Case cases[] = {
      {"", U""},
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"a\u00E9\u20AC\U0001F600"},
      {"\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
      {"\xEF\xBF\xBD", U"\uFFFD"},  // a literal replacement character is well formed
      {"\x80", std::nullopt},       // stray continuation byte
      {"\xC3", std::nullopt},       // cut after the lead byte
      {"\xE2\x82", std::nullopt},   // cut inside a three-byte sequence
      {"\xC0\x80", std::nullopt},   // overlong NUL
      {"\xE0\x80\xAF", std::nullopt},
      {"\xED\xA0\x80", std::nullopt},      // a surrogate
      {"\xF4\x90\x80\x80", std::nullopt},  // past U+10FFFF
      {"\xF8\x88\x80\x80\x80", std::nullopt},
      {"\xC3(", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decode_utf8_strict(c.bytes), c.code_points) << testing::PrintToString(c.bytes);
}

TEST(WindowsNames, UpperCaseFold) {
  EXPECT_EQ(fold_upper(U"abc_xyz-09"), U"ABC_XYZ-09");
  EXPECT_EQ(fold_upper(U"\u00E9\u03B1\u0444"), U"\u00C9\u0391\u0424");  // é α ф
  EXPECT_EQ(fold_upper(U"\u00DF"), U"\u00DF");                          // ß has no single-letter upper case
  // Beyond the BMP NTFS keeps case, so Deseret letters stay apart.
  EXPECT_EQ(fold_upper(U"\U00010428"), U"\U00010428");
}

// The characters whose upper case Wine's LCMapStringEx leaves alone while
// Unicode's simple upper-case mapping (UnicodeData.txt) gives one: both
// builds fold them by that mapping.
TEST(WindowsNames, FoldsByUnicodesSimpleUpperCaseMapping) {
  struct Case {
    char32_t c, upper;
  };
  const Case cases[] = {
      {U'\u00B5', U'\u039C'}, {U'\u0131', U'\u0049'}, {U'\u017F', U'\u0053'}, {U'\u01C5', U'\u01C4'},
      {U'\u01C8', U'\u01C7'}, {U'\u01CB', U'\u01CA'}, {U'\u01F2', U'\u01F1'}, {U'\u0345', U'\u0399'},
      {U'\u03C2', U'\u03A3'}, {U'\u03D0', U'\u0392'}, {U'\u03D1', U'\u0398'}, {U'\u03D5', U'\u03A6'},
      {U'\u03D6', U'\u03A0'}, {U'\u03F0', U'\u039A'}, {U'\u03F1', U'\u03A1'}, {U'\u03F5', U'\u0395'},
      {U'\u1C80', U'\u0412'}, {U'\u1C81', U'\u0414'}, {U'\u1C82', U'\u041E'}, {U'\u1C83', U'\u0421'},
      {U'\u1C84', U'\u0422'}, {U'\u1C85', U'\u0422'}, {U'\u1C86', U'\u042A'}, {U'\u1C87', U'\u0462'},
      {U'\u1C88', U'\uA64A'}, {U'\u1E9B', U'\u1E60'}, {U'\u1FBE', U'\u0399'},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fold_upper(std::u32string(1, c.c)), std::u32string(1, c.upper))
        << "U+" << std::hex << std::uppercase << static_cast<unsigned>(c.c);
}

// Of those, ς beside Σ is one name to Windows, and ſz sorts as SZ, before t.
TEST(WindowsNames, TheScanComparesAndOrdersByThatMapping) {
  {
    test::TempTree tree;
    tree.file("app/corvanta.exe");
    tree.file("app/\u03A3.txt");
    tree.file("app/\u03C2.txt");
    try {
      scan_tree(tree.root() / "app");
      ADD_FAILURE() << "\u03C2.txt beside \u03A3.txt was not refused";
    } catch (const PackError& e) {
      EXPECT_EQ(std::string(e.what()), (tree.root() / "app/\u03C2.txt").string() +
                                           ": differs only in letter case from " +
                                           (tree.root() / "app/\u03A3.txt").string() +
                                           ", and Windows holds the two as one name");
    }
  }
  test::TempTree tree;
  for (const char* name : {"corvanta.exe", "t.txt", "\u017Fz.txt", "\u00B5.txt", "n.txt", "\u03BB.txt"})
    tree.file(std::string("app/") + name);
  std::vector<std::string> order;
  for (const SourceFile& file : scan_tree(tree.root() / "app").files) order.push_back(file.archive_path);
  // By folded key: CORVANTA.EXE N.TXT SZ.TXT T.TXT Λ.TXT Μ.TXT.
  EXPECT_EQ(order, (std::vector<std::string>{".\\corvanta.exe", ".\\n.txt", ".\\\u017Fz.txt", ".\\t.txt",
                                             ".\\\u03BB.txt", ".\\\u00B5.txt"}));
}

TEST(WindowsNames, ShortNames) {
  struct Case {
    const char* alias;
    const char* long_name;
    bool clash;
  };
  const Case cases[] = {
      {"LONGNA~1.TXT", "longname.txt", true},
      {"longna~1.txt", "LongName.txt", true},          // names compare without regard to case
      {"LONGNA~2.TXT", "longname.txt", true},          // any number: it depends on the other names
      {"LONGN~10.TXT", "longname.txt", true},          // a longer number keeps fewer characters
      {"PROGRA~1", "Program Files", true},             // spaces are dropped
      {"LONGNA~1.TXT", "long.name.txt", true},         // so are all dots but the last
      {"GITIGN~1", ".gitignore", true},                // and leading dots
      {"DOCUME~1.HTM", "document.html", true},         // the extension keeps three characters
      {"AB~1.TXT", "a b.txt", true},                   // a short base is taken whole
      {"A_BLON~1.TXT", "a+b long.txt", true},          // characters 8.3 lacks become '_'
      {"CAFE-M~1.TXT", "caf\xC3\xA9-menu.txt", true},  // beyond ASCII: the code page decides
      {"LO1A2B~1.TXT", "longname.txt", true},          // the hashed form of later collisions
      {"README~1.TXT", "readme.txt", true},            // lower case may get a short name
      {"README~1.TXT", "README.TXT", false},           // a plain 8.3 name gets none
      {"LONGNA~1.DOC", "longname.txt", false},
      {"LONGNB~1.TXT", "longname.txt", false},
      {"LONGN~1.TXT", "longname.txt", false},  // "~1" keeps six characters
      {"LONGNA~1", "longname.txt", false},
      {"LONGNA~1.TXT", "longname", false},
      {"LO1A2G~1.TXT", "longname.txt", false},  // G is no hex digit
      {"LONGNA~1.TXT", "LONGNA~1.TXT", false},  // the same name
      {"LONGNA~0.TXT", "longname.txt", false},  // Windows counts from 1
      {"LONGNA1.TXT", "longname.txt", false},   // no '~'
      {"~1.TXT", "longname.txt", false},
      {"LONGNAME~1.TXT", "longnamexyz.txt", false},  // a base of nine: no 8.3 name
  };
  for (const Case& c : cases)
    EXPECT_EQ(may_be_short_name_of(c.alias, c.long_name), c.clash) << c.alias << " beside " << c.long_name;
}

TEST(WindowsNames, TheScanRefusesAShortNameBesideItsLongName) {
  struct Case {
    std::vector<std::string> files;  // under app/
    std::string alias, long_name;    // the two the refusal names; empty: packed
  };
  const Case cases[] = {
      {{"longname.txt", "LONGNA~1.TXT"}, "LONGNA~1.TXT", "longname.txt"},
      {{"data/Program Files/x.dll", "data/PROGRA~1/y.dll"}, "data/PROGRA~1", "data/Program Files"},
      {{"bin/setup-helper.exe", "bin/SETUP-~3.EXE"}, "bin/SETUP-~3.EXE", "bin/setup-helper.exe"},
      {{"longname.txt", "other/LONGNA~1.TXT"}, "", ""},  // other folders do not clash
      {{"LONGNA~1.TXT"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files.front());
    test::TempTree tree;
    tree.file("app/corvanta.exe");
    for (const std::string& file : c.files) tree.file("app/" + file);
    try {
      scan_tree(tree.root() / "app");
      EXPECT_EQ(c.alias, "") << "not refused";
    } catch (const PackError& e) {
      std::string error = e.what();
      ASSERT_NE(c.alias, "") << error;
      EXPECT_EQ(
          error.rfind((tree.root() / "app" / c.alias).string() + ": may be the short name Windows gives to " +
                          (tree.root() / "app" / c.long_name).string(),
                      0),
          0u)
          << error;
    }
  }
}

// The verdicts of comparing every pair, as the checks made them before the
// index: the first of `names` that `alias` may be the short name of, and the
// first that may be the short name of `long_name`.
std::optional<std::size_t> first_long_name_by_pairs(const std::vector<std::string>& names, std::string_view alias) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (may_be_short_name_of(alias, names[i])) return i;
  return std::nullopt;
}
std::optional<std::size_t> first_short_name_by_pairs(const std::vector<std::string>& names,
                                                     std::string_view long_name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (may_be_short_name_of(names[i], long_name)) return i;
  return std::nullopt;
}

// Names of every form the short-name rules tell apart, and random ones made
// of their pieces: cuts at six and shorter for longer numbers, the hashed
// form, spaces, dots, characters beyond ASCII (which match any character) in
// the base and the extension, bases of 0 to 2 characters.
std::vector<std::string> short_name_table() {
  std::vector<std::string> names{
      "longname.txt", "LONGNA~1.TXT", "longna~2.txt", "LONGN~10.TXT", "LONG~100.TXT", "LON~1000.TXT",
      "L~123456.TXT", "LONGNA~1.DOC", "LONGN~1.TXT", "LONGNA~1", "longname", "LO1A2B~1.TXT", "LO1A2G~1.TXT",
      "L1A2B~1.TXT", "1A2B~1.TXT", "1A2B~1", "ABCD~1", "Program Files", "PROGRA~1", "PROGRA~2", "long.name.txt",
      ".gitignore", "GITIGN~1", "document.html", "DOCUME~1.HTM", "a b.txt", "AB~1.TXT", "a+b long.txt",
      "A_BLON~1.TXT", "caf\xC3\xA9-menu.txt", "CAFE-M~1.TXT", "CAFX-M~1.TXT", "\xC3\xA9t\xC3\xA9.txt", "ET~1.TXT",
      "XT~1.TXT", "\xC3\xA9\xC3\xA9.txt", "XY~1.TXT", "XY12AB~1.TXT", "report.t\xC3\xA9xt", "REPORT~1.TXT",
      "REPORT~1.TEX", "readme.txt", "README~1.TXT", "README.TXT", "a", "A~1", "A~2", "ab", "AB~1", "A1A2B~1",
      "abc", "x.y", "X~1.Y", "...txt", "TXT~1", "  .txt", "1234~1.TXT", "~1.TXT", "LONGNAME~1.TXT",
      "longnamexyz.txt", "LONGNA~0.TXT", "LONGNA1.TXT", "l\xC3\xB6ngname.txt", "LXNGNA~1.TXT", "LXNGN~12.TXT",
  };
  const std::vector<std::string> pieces{"a", "B", "~", "1", "12", "\xC3\xA9", " ", ".", "LONG", "name", "x",
                                        "TXT", "txt", "~1", "1A2B", "_", "+", "~3", "ab"};
  std::mt19937 random(7);
  for (int i = 0; i < 500; ++i) {
    std::string name;
    for (int n = 1 + static_cast<int>(random() % 5); n > 0; --n) name += pieces[random() % pieces.size()];
    names.push_back(name);
  }
  return names;
}

TEST(WindowsNames, TheShortNameIndexGivesTheVerdictsOfComparingEveryPair) {
  const std::vector<std::string> names = short_name_table();
  // A folder whose names are all known, as the scan checks it.
  ShortNameIndex whole;
  for (const std::string& name : names) whole.add(name);
  std::size_t clashes = 0;
  for (const std::string& name : names) {
    std::optional<std::size_t> expected = first_long_name_by_pairs(names, name);
    EXPECT_EQ(whole.first_long_name_for(name), expected) << name;
    clashes += expected.has_value();
  }
  EXPECT_GT(clashes, 50u) << "the table hardly tests anything";
  // A folder filled one name at a time, as verify checks the records.
  ShortNameIndex growing;
  std::vector<std::string> earlier;
  for (const std::string& name : names) {
    EXPECT_EQ(growing.first_long_name_for(name), first_long_name_by_pairs(earlier, name)) << name;
    EXPECT_EQ(growing.first_short_name_for(name), first_short_name_by_pairs(earlier, name)) << name;
    growing.add(name);
    earlier.push_back(name);
  }
}

// Names "A~1", "A~2", ... beside as many long names: the short names look
// like 8.3 names but none is the short name of another name here.
std::vector<std::string> many_short_looking_names(std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 1; i <= count / 2; ++i) {
    names.push_back("A~" + std::to_string(i));
    names.push_back("Another long name " + std::to_string(i) + ".txt");
  }
  return names;
}

// The comparisons verify makes of the records' names: at most about one per
// record, whatever their number.
std::uint64_t comparisons_verifying(const std::vector<std::string>& names) {
  static const std::string digest = std::string(as_string_view(md5_hex({})));
  ArchiveCheck check;
  for (const std::string& name : names) {
    FileEntry entry;
    entry.path = ".\\" + name;
    entry.md5 = {reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size()};
    check.index.entries.push_back(std::move(entry));
    StreamCheck stream;
    std::copy(digest.begin(), digest.end(), stream.digest.begin());
    check.streams.push_back(stream);
  }
  check.index.launch_path = check.index.entries.front().path;
  const std::uint64_t before = short_name_comparisons();
  EXPECT_EQ(first_fault(check), std::nullopt);
  return short_name_comparisons() - before;
}

TEST(WindowsNames, ShortNameChecksWorkInProportionToTheNames) {
  for (std::size_t records : {10000u, 20000u}) {
    SCOPED_TRACE(records);
    EXPECT_LE(comparisons_verifying(many_short_looking_names(records)), records);
  }
  // The scan, on a folder of 2,000 files.
  test::TempTree tree;
  tree.file("app/corvanta.exe");
  for (const std::string& name : many_short_looking_names(2000)) tree.file("app/" + name);
  const std::uint64_t before = short_name_comparisons();
  EXPECT_EQ(scan_tree(tree.root() / "app").files.size(), 2001u);
  EXPECT_LE(short_name_comparisons() - before, 2001u);
}

TEST(WindowsNames, NormaliseArchivePath) {
  struct Case {
    std::string given;
    std::optional<std::string> normal;
  };
  const Case cases[] = {
      {".\\corvanta.exe", ".\\corvanta.exe"},
      {"corvanta.exe", ".\\corvanta.exe"},
      {"./bin/app.exe", ".\\bin\\app.exe"},
      {"bin\\app.exe", ".\\bin\\app.exe"},
      {".\\bin/sub\\app.exe", ".\\bin\\sub\\app.exe"},
      {"", std::nullopt},
      {".\\", std::nullopt},
      {"/abs/app.exe", std::nullopt},
      {"\\app.exe", std::nullopt},
      {"C:\\app.exe", std::nullopt},
      {"bin//app.exe", std::nullopt},
      {"bin/../app.exe", std::nullopt},
      {"./../app.exe", std::nullopt},
      {"bin/./app.exe", std::nullopt},
      {"bin/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalise_archive_path(c.given), c.normal) << '"' << c.given << '"';
}

}  // namespace
}  // namespace corvanta::pack
