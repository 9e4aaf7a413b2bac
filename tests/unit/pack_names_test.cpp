// The name rules: what Windows can store, the strict UTF-8 decoding behind
// them, the upper-case fold, and the launch path's normal form.
#include <gtest/gtest.h>

#include "names.hpp"

namespace corvanta::pack {
namespace {

TEST(PackNames, WindowsNameProblems) {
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

TEST(PackNames, StrictUtf8) {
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

TEST(PackNames, UpperCaseFold) {
  EXPECT_EQ(fold_upper(U"abc_xyz-09"), U"ABC_XYZ-09");
  EXPECT_EQ(fold_upper(U"\u00E9\u03B1\u0444"), U"\u00C9\u0391\u0424");  // é α ф
  EXPECT_EQ(fold_upper(U"\u00DF"), U"\u00DF");                          // ß has no single-letter upper case
  // Beyond the BMP NTFS keeps case, so Deseret letters stay apart.
  EXPECT_EQ(fold_upper(U"\U00010428"), U"\U00010428");
}

TEST(PackNames, NormaliseArchivePath) {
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
