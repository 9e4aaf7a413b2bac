// The archive rules: which archive paths, launch paths and names a launcher
// refuses, and why. One table per entry point; every rule has cases on both
// sides of its line.
#include "archive_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bin_reader.hpp"
#include "fatal.hpp"

namespace corvanta {
namespace {

// One row of a rule's table. The text is a std::string, not a pointer to a literal, so that a row
// can hold NUL bytes.
struct Case {
  std::string text;
  std::optional<PathFault> fault;  // nothing: accepted
  // Zero also means nothing to compare, so a row giving 0x00 checks only the fault; the wording
  // for U+0000 is checked in ReasonsQuoteTheNameEscaped.
  char32_t character = 0;          // the character blamed, for the character faults
};

// Quotes the text and escapes unprintable bytes, so a failure message shows a NUL, a control
// character or a trailing space instead of losing it.
std::string shown(const std::string& text) { return testing::PrintToString(text); }

// Runs one rule over a table. An accepted row must yield no problem and a refused row exactly its
// fault, which also settles which rule wins when a path breaks several: ".\AUX." must be reported
// for its trailing dot, not as a device.
void expect_outcomes(const std::vector<Case>& cases, std::optional<PathProblem> (*rule)(std::string_view)) {
  for (const Case& c : cases) {
    std::optional<PathProblem> problem = rule(c.text);
    if (!c.fault) {
      EXPECT_FALSE(problem) << shown(c.text) << ": " << (problem ? describe(*problem) : "");
      continue;
    }
    // Stops the whole table at the first row wrongly accepted, because problem is dereferenced
    // just below and would be empty. A mismatched fault is only recorded, and the later rows still
    // run.
    ASSERT_TRUE(problem) << shown(c.text) << " accepted";
    EXPECT_EQ(problem->fault, *c.fault) << shown(c.text) << ": " << describe(*problem);
    if (c.character) {
      EXPECT_EQ(problem->character, c.character) << shown(c.text);
    }
  }
}

// A path of `units` UTF-16 code units made of names of at most 200.
std::string path_of_units(std::size_t units) {
  // The path is ASCII, so its bytes and UTF-16 units are the same count. For 300 units: "." is 1,
  // a separator and 200 letters make 202, a separator and 97 letters make 300.
  std::string path = ".";
  while (path.size() < units) {
    path += '\\';
    // The remaining room is measured after the separator is added, so the total lands exactly on
    // units. A count of the form 201k + 2, such as 203, leaves no room for a letter and would end
    // in a bare separator, which names a folder.
    path.append(std::min<std::size_t>(200, units - path.size()), 'p');
  }
  return path;
}

// Accepted rows come first, then the refused ones. Rows with a NUL pass an explicit length, since
// a string made from a bare literal would end at its first NUL.
TEST(ArchiveRules, ArchivePaths) {
  // It takes four bytes in UTF-8, which tells units from bytes at the name limit: 253 letters and
  // this make 255 units and pass although they are 257 bytes, while 254 letters make 256 units and
  // are refused.
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  const std::vector<Case> cases = {
      {".\\corvanta.exe", {}},
      {".\\data\\fonts\\a.ttf", {}},
      {"plain.txt", {}},
      {".\\a..b\\...x\\x..y", {}},  // dots inside a name are harmless
      {"\\inside.txt", {}},         // one leading separator joins inside the folder
      {"/inside.txt", {}},
      {".\\a\\\\b", {}},  // Windows drops empty parts and "."
      {".\\a\\.\\b", {}},
      {"./data/x", {}},
      {".\\caf\xC3\xA9\\\xE4\xB8\xAD\xE6\x96\x87.txt", {}},
      {".\\\xC2\xA0no-break space", {}},  // U+00A0 is past C1
      {".\\  leading spaces", {}},
      {".\\CONSOLE.txt", {}},  // only a whole base name is a device
      {".\\COM10", {}},
      {".\\LPT0.txt", {}},
      {".\\nul_", {}},
      {".\\AUXILIARY\\x", {}},
      {".\\semi;colon,comma=eq+plus[1]{2}#3%4&5'6`7~8!9@^", {}},
      {".\\" + std::string(255, 'n'), {}},
      {".\\" + std::string(253, 'n') + emoji, {}},
      {path_of_units(MAX_ARCHIVE_PATH_UNITS), {}},

      {"", PathFault::empty},
      {".", PathFault::names_folder},
      {".\\", PathFault::names_folder},
      {"\\", PathFault::names_folder},
      {".\\data\\", PathFault::names_folder},
      {".\\data\\.", PathFault::names_folder},
      {"..", PathFault::leaves_folder},
      {"..\\x", PathFault::leaves_folder},
      {".\\..\\evil.dll", PathFault::leaves_folder},
      {".\\data\\..\\..\\evil.dll", PathFault::leaves_folder},
      {"./../evil.dll", PathFault::leaves_folder},
      {".\\a\\..", PathFault::leaves_folder},
      {".\\.. \\evil.dll", PathFault::dots_and_spaces},  // Windows trims the space
      {".\\...\\x", PathFault::dots_and_spaces},
      {".\\. \\x", PathFault::dots_and_spaces},
      {".\\ \\x", PathFault::dots_and_spaces},
      {"\\\\server\\share\\evil", PathFault::rooted},
      {"//server/share/evil", PathFault::rooted},
      {"\\/server", PathFault::rooted},
      {"\\\\?\\C:\\evil.dll", PathFault::rooted},
      {"\\\\.\\COM1", PathFault::rooted},
      {"C:\\evil.dll", PathFault::colon},
      {"C:evil.dll", PathFault::colon},
      {".\\c:evil.dll", PathFault::colon},
      {".\\corvanta.exe:stream", PathFault::colon},
      {".\\x::$DATA", PathFault::colon},
      {std::string(".\\a\0b", 5), PathFault::control_character, 0x00},
      {std::string(".\\corvanta.exe\0\0", 16), PathFault::control_character, 0x00},
      {".\\tab\there", PathFault::control_character, 0x09},
      {".\\esc\x1B[31m", PathFault::control_character, 0x1B},
      {".\\line\n", PathFault::control_character, 0x0A},
      {".\\del\x7F", PathFault::control_character, 0x7F},
      {".\\c1\xC2\x80", PathFault::control_character, 0x80},
      {".\\csi\xC2\x9B", PathFault::control_character, 0x9B},
      {".\\a\xEF\xBF\xBD", PathFault::replacement_character},  // as the reader leaves a bad byte
      {".\\a\xFF", PathFault::replacement_character},          // the bad byte itself
      {".\\over\xC0\xAFlong", PathFault::replacement_character},
      {".\\a<b", PathFault::reserved_character, '<'},
      {".\\a>b", PathFault::reserved_character, '>'},
      {".\\a\"b", PathFault::reserved_character, '"'},
      {".\\a|b", PathFault::reserved_character, '|'},
      {".\\what?\\f", PathFault::reserved_character, '?'},
      {".\\a*", PathFault::reserved_character, '*'},
      {".\\readme.", PathFault::trailing_dot_or_space},
      {".\\a.txt ", PathFault::trailing_dot_or_space},
      {".\\docs \\f", PathFault::trailing_dot_or_space},
      {".\\AUX", PathFault::device_name},
      {".\\aux", PathFault::device_name},
      {".\\Con", PathFault::device_name},
      {".\\PRN", PathFault::device_name},
      {".\\NUL", PathFault::device_name},
      {".\\Com1", PathFault::device_name},
      {".\\COM9.log", PathFault::device_name},
      {".\\LPT1", PathFault::device_name},
      {".\\lpt9", PathFault::device_name},
      {".\\nul.txt", PathFault::device_name},
      {".\\NUL.tar.gz", PathFault::device_name},
      {".\\nul .txt", PathFault::device_name},
      {".\\data\\con\\x.txt", PathFault::device_name},  // a folder too
      {".\\CONIN$", PathFault::device_name},
      {".\\conout$.txt", PathFault::device_name},
      {".\\COM\xC2\xB9", PathFault::device_name},  // superscript one
      {".\\lpt\xC2\xB3.txt", PathFault::device_name},
      {".\\AUX.", PathFault::trailing_dot_or_space},  // refused either way
      {".\\" + std::string(256, 'n'), PathFault::name_too_long},
      {".\\" + std::string(254, 'n') + emoji, PathFault::name_too_long},
      {path_of_units(MAX_ARCHIVE_PATH_UNITS + 1), PathFault::path_too_long},
  };
  expect_outcomes(cases, archive_path_problem);
}

// A launch path meets the faults of an archive path and one more, for batch files. Only the last
// extension counts, so run.bat.exe passes. Trailing dots and spaces do not hide it: "run.bat." is
// reported as a batch file rather than for its dot.
TEST(ArchiveRules, LaunchPaths) {
  const std::vector<Case> cases = {
      {".\\corvanta.exe", {}},
      {".\\bin\\App.exe", {}},
      {"\\corvanta.exe", {}},
      {".\\run.bat.exe", {}},
      {".\\batch", {}},
      {".\\x.batch", {}},
      {".\\bat", {}},
      {".\\run.bat", PathFault::batch_file},
      {".\\RUN.CMD", PathFault::batch_file},
      {".\\tools\\Setup.Bat", PathFault::batch_file},
      {".\\run.bat.", PathFault::batch_file},  // Windows strips the trailing dots and spaces
      {".\\run.cmd . ", PathFault::batch_file},
      {"", PathFault::empty},
      {".\\", PathFault::names_folder},
      {std::string(".\\corvanta.exe\0\0\0\0", 18), PathFault::control_character, 0x00},
      {".\\..\\corvanta.exe", PathFault::leaves_folder},
      {".\\AUX", PathFault::device_name},
      {".\\app.exe:stream", PathFault::colon},
  };
  expect_outcomes(cases, launch_path_problem);
}

// name_problem judges one name, not a path: a separator is a reserved character here, and ".." is
// refused as a name made of dots rather than as a step out of the folder.
TEST(ArchiveRules, Names) {
  const std::vector<Case> cases = {
      {"corvanta.exe", {}},
      {".hidden", {}},
      {"x..y", {}},
      {"", PathFault::empty},
      {".", PathFault::dots_and_spaces},
      {"..", PathFault::dots_and_spaces},
      {"a\\b", PathFault::reserved_character, '\\'},  // a separator inside one name
      {"a/b", PathFault::reserved_character, '/'},
      {"a:b", PathFault::colon},
      {"\xEF\xBF\xBD", PathFault::replacement_character},
      {"\xFF", PathFault::replacement_character},
      {"CON", PathFault::device_name},
      {"end.", PathFault::trailing_dot_or_space},
  };
  expect_outcomes(cases, name_problem);
}

// The shared folders in every spelling the packer's fold holds as theirs:
// ASCII case, and the two letters beyond ASCII whose upper case is an ASCII
// one (U+0131 dotless i to I, U+017F long s to S). Look-alikes that fold
// elsewhere are folders of their own.
TEST(ArchiveRules, InstallFolders) {
  const std::vector<Case> cases = {
      {"corvanta", {}},
      {"Vendor App", {}},
      {"Temp2", {}},
      {"Microsoft Teams", {}},
      {"Micro soft", {}},
      {"\u0131", {}},
      {"M\u0130crosoft", {}},         // U+0130 İ is its own upper case
      {"Micro\u0455oft", {}},         // U+0455 Cyrillic dze: upper case U+0405
      {"\u039C\u0399CROSOFT", {}},   // Greek capitals Μ Ι
      {"Micro\u212Aoft", {}},         // U+212A KELVIN SIGN is no K to the fold
      {"tEMP", PathFault::shared_folder},
      {"microsoft", PathFault::shared_folder},
      {"Temporary Internet Files", PathFault::shared_folder},
      {"Micro\u017Foft", PathFault::shared_folder},
      {"M\u0131crosoft", PathFault::shared_folder},
      {"Program\u017F", PathFault::shared_folder},
      {"V\u0131rtualStore", PathFault::shared_folder},
      {"H\u0131story", PathFault::shared_folder},
      {"\u017F\u017Fhistory", {}},
      {"Temporary \u0131nternet F\u0131le\u017F", PathFault::shared_folder},
      {"Appl\u0131cat\u0131on Data", PathFault::shared_folder},
      {"Crash\u017FDumps", {}},
      {"Cra\u017FhDump\u017F", PathFault::shared_folder},
      {"D3D\u017FCACHE", PathFault::shared_folder},
      {"Connected\u017Fevices", {}},
      {"PlaceholderT\u0131leLogoFolder", PathFault::shared_folder},
      {"Publ\u0131\u017Fher\u017F", PathFault::shared_folder},
      {"Package\u017F", PathFault::shared_folder},
      {"Comm\u017F", PathFault::shared_folder},
      {"TEMP.", PathFault::trailing_dot_or_space},  // the name rules come first
  };
  expect_outcomes(cases, install_folder_problem);
}

TEST(ArchiveRules, ReasonsQuoteTheNameEscaped) {
  struct Reason {
    std::string path;
    std::string part;  // of describe()
  };
  const Reason reasons[] = {
      {".\\data\\AUX.txt\\x", "the name \"AUX.txt\" is reserved for a device"},
      {".\\x\xE2\x80\xAE.", "the name \"x\\u{202e}.\" ends in a dot or a space"},  // a bidi override
      {std::string(".\\a\0", 4), "control character U+0000"},
      {".\\a\xC2\x9B", "control character U+009B"},
      {".\\a?", "the character '?'"},
      {".\\..\\x", "leaves the install folder"},
  };
  // Looks for a fragment only, so the wording around it may change without breaking a row.
  for (const Reason& r : reasons) {
    std::optional<PathProblem> problem = archive_path_problem(r.path);
    ASSERT_TRUE(problem) << shown(r.path);
    EXPECT_NE(describe(*problem).find(r.part), std::string::npos) << describe(*problem);
  }
  // This one needs the launch rule, because a batch file that is merely installed is accepted as
  // an archive path.
  std::optional<PathProblem> batch = launch_path_problem(".\\run.bat");
  ASSERT_TRUE(batch);
  EXPECT_NE(describe(*batch).find("\"run.bat\" is a batch file"), std::string::npos) << describe(*batch);
}

// Both separators split a path, and empty parts and "." are dropped, so a path made only of those
// yields no names.
TEST(ArchiveRules, PathNames) {
  using Names = std::vector<std::string_view>;
  EXPECT_EQ(path_names(".\\a\\b.txt"), (Names{"a", "b.txt"}));
  EXPECT_EQ(path_names("\\a//b\\.\\c"), (Names{"a", "b", "c"}));
  EXPECT_EQ(path_names("./x"), (Names{"x"}));
  EXPECT_EQ(path_names("x"), (Names{"x"}));
  EXPECT_EQ(path_names(".\\"), Names{});
  EXPECT_EQ(path_names(""), Names{});
}

// validate_index reports the first refused entry path, then the launch path,
// escaped and at the reader's place, and takes what the rules accept.
TEST(ValidateIndex, RefusesTheFirstOffendingPathByName) {
  // Builds an index whose records have an empty digest and no data, since only the paths matter
  // here. The strings are taken by value and moved in, embedded NULs included.
  auto index = [](std::vector<std::string> paths, std::string launch_path) {
    ArchiveIndex made;
    for (std::string& path : paths) made.entries.push_back(FileEntry{{}, {}, std::move(path)});
    made.launch_path = std::move(launch_path);
    return made;
  };
  struct IndexCase {
    const char* name;
    ArchiveIndex index;
    std::string report;  // the start of the report; empty: accepted
  };
  // Backslashes are doubled in the reports because the path is quoted in escaped form. Rows with
  // two faults fix the order of the checks: record paths in sequence first, the launch path last.
  const IndexCase cases[] = {
      {"good", index({".\\corvanta.exe", "\\data\\x"}, ".\\corvanta.exe"), ""},
      {"no records", index({}, ".\\corvanta.exe"), ""},
      {"a launch path naming no record", index({".\\a"}, ".\\elsewhere.exe"), ""},
      {"the first of two bad entries", index({".\\ok", ".\\..\\escaped.txt", ".\\AUX"}, ".\\ok"),
       "archive path \".\\\\..\\\\escaped.txt\" is refused: a \"..\" part leaves the install folder"},
      {"a NUL in a path", index({std::string(".\\a\0b", 5)}, ".\\a"),
       "archive path \".\\\\a\\u{0}b\" is refused: it holds the control character U+0000"},
      {"entries before the launch path", index({".\\COM1"}, ".\\run.bat"), "archive path \".\\\\COM1\""},
      {"a batch file to launch", index({".\\run.bat"}, ".\\run.bat"),
       "launch path \".\\\\run.bat\" is refused"},
      {"zero padding after the launch path",
       index({".\\corvanta.exe"}, std::string(".\\corvanta.exe\0\0", 16)),
       "launch path \".\\\\corvanta.exe\\u{0}\\u{0}\" is refused"},
      {"an empty launch path", index({".\\a"}, ""), "launch path \"\" is refused: it is empty"},
  };
  for (const IndexCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      validate_index(c.index);
      // Reached only when validate_index returned without throwing, which is right only for a row
      // with an empty report.
      EXPECT_EQ(c.report, "") << "accepted";
    } catch (const FatalReport& report) {
      ASSERT_NE(c.report, "") << report.text;
      // rfind at position 0 tests for a prefix, so a row may give just the start of the report.
      EXPECT_EQ(report.text.rfind(c.report, 0), 0u) << report.text;
      // The text sought stops before the line number, so edits to bin_reader.cpp do not break the
      // test.
      EXPECT_NE(report.text.find(" at bin_reader (bin_reader.cpp:"), std::string::npos) << report.text;
    }
  }
}

}  // namespace
}  // namespace corvanta
