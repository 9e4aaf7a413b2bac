#include "run_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fatal.hpp"
#include "text.hpp"

namespace corvanta {
namespace {

using Words = std::vector<std::u16string>;

// The options of a whole run: the command line's, then the silent test.
RunOptions options_for(std::u16string_view command_line, std::u16string_view own_path = u"") {
  RunOptions options = run_options_from(command_line, own_path);
  EXPECT_FALSE(options.silent_install);
  resolve_silent_install(options);
  return options;
}

TEST(RunOptions, ModeFollowsTheFirstWordAndTheArguments) {
  const struct {
    std::u16string command_line;
    bool install_mode;
    bool quick_support_mode;
    bool silent_install;
    Words extra_args;
  } cases[] = {
      {uR"("C:\Apps\corvanta-install.exe")", true, false, true, {}},
      {uR"(C:\Apps\CORVANTA-INSTALL.EXE  )", true, false, true, {}},
      {u"corvanta-install.exe --silent-install", false, false, true, {u"--silent-install"}},
      {uR"(corvanta-install.exe "")", false, false, false, {u""}},
      {u"corvanta-qs.exe", false, true, false, {}},
      {u"uninstall.exe", true, false, true, {}},
      {u"corvanta-install", false, false, false, {}},
      {u"corvanta.exe --SILENT-INSTALL", false, false, false, {u"--SILENT-INSTALL"}},
      {u"corvanta.exe --silent-install=yes", false, false, false, {u"--silent-install=yes"}},
      {u"corvanta.exe a --silent-install a", false, false, true, {u"a", u"--silent-install", u"a"}},
      // No separator is needed before the suffix; any letter case matches.
      {u"Setup-Install.EXE", true, false, true, {}},
      {u"myqs.exe", false, true, false, {}},
      {u"C:\\x\\CORVANTA-Qs.Exe", false, true, false, {}},
      {u"qs.exe", false, true, false, {}},
      {u"nstall.exe", false, false, false, {}},
      {u"install.ex", false, false, false, {}},
      {u"corvanta-qs.exe x", false, false, false, {u"x"}},
      {u"corvanta.exe x --silent-install --silent-install", false, false, true,
       {u"x", u"--silent-install", u"--silent-install"}},
      // Non-ASCII letters whose lower case holds an ASCII letter do not
      // produce the suffix: U+0130 becomes "i" U+0307.
      {u"\u0130NSTALL.EXE", false, false, false, {}},
      {u"\u0130install.exe", true, false, true, {}},
      // Words past the BMP are valid Unicode like any other.
      {u"\U0001F600-qs.exe \U0001F600", false, false, false, {u"\U0001F600"}},
  };
  for (const auto& c : cases) {
    const RunOptions options = options_for(c.command_line);
    SCOPED_TRACE(utf16_to_utf8_lossy(c.command_line));
    EXPECT_EQ(options.install_mode, c.install_mode);
    EXPECT_EQ(options.quick_support_mode, c.quick_support_mode);
    EXPECT_EQ(options.silent_install, c.silent_install);
    EXPECT_EQ(options.extra_args, c.extra_args);
  }
}

TEST(RunOptions, ProgramPathIsTheFirstWordAsSplit) {
  EXPECT_EQ(options_for(uR"("C:\Program Files\x\corvanta-install.exe")").program_path,
            uR"(C:\Program Files\x\corvanta-install.exe)");
  EXPECT_EQ(options_for(uR"(C:\"Program Files"\x\corvanta-qs.exe a)").program_path,
            uR"(C:\Program Files\x\corvanta-qs.exe)");
}

TEST(RunOptions, AnEmptyCommandLineIsTheOwnPath) {
  const RunOptions install = options_for(u"", uR"(C:\Apps\corvanta-install.exe)");
  EXPECT_EQ(install.program_path, uR"(C:\Apps\corvanta-install.exe)");
  EXPECT_TRUE(install.install_mode);
  EXPECT_TRUE(install.silent_install);
  EXPECT_TRUE(install.extra_args.empty());
  // The own path is only for an empty line: the first word decides.
  const RunOptions named = options_for(u"corvanta.exe", uR"(C:\Apps\corvanta-install.exe)");
  EXPECT_EQ(named.program_path, u"corvanta.exe");
  EXPECT_FALSE(named.install_mode);
  // An own path that is unknown too: one empty word, and no mode.
  const RunOptions unknown = options_for(u"", u"");
  EXPECT_EQ(unknown.program_path, u"");
  EXPECT_TRUE(unknown.extra_args.empty());
  EXPECT_FALSE(unknown.install_mode || unknown.quick_support_mode || unknown.silent_install);
}

TEST(RunOptions, AWordThatIsNotUnicodeIsFatalNamingIt) {
  const struct {
    std::u16string command_line, own_path;
    std::string report;
  } cases[] = {
      {u"corvanta.exe a \xD800" u"b", u"", R"("\u{d800}b")"},
      // The first word that fails is named, the program path included.
      {u"corvanta.exe --silent-install \xDC00\xD800 \xDFFF", u"", R"("\u{dc00}\u{d800}")"},
      {u"\"Z:\\x\xD800-install.exe\"", u"", R"("Z:\\x\u{d800}-install.exe")"},
      // The own path of an empty line is a word like the others.
      {u"", u"C:\\a\xDBFF.exe", R"("C:\\a\u{dbff}.exe")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    try {
      run_options_from(c.command_line, c.own_path);
      ADD_FAILURE() << "no fatal report";
    } catch (const FatalReport& fatal) {
      EXPECT_EQ(fatal.text, "unexpected error result: argument is not valid Unicode: " + c.report);
    }
  }
}

TEST(ChooseChildArgs, TheModesArgumentOrTheFurtherArguments) {
  const struct {
    std::u16string command_line;
    Words child_args;
  } cases[] = {
      {u"corvanta-install.exe", {u"--install"}},
      {u"CORVANTA-QS.EXE", {u"--quick_support"}},
      {u"corvanta-install.exe --silent-install", {u"--silent-install"}},
      {uR"(corvanta.exe a "" "a b" corvanta.exe)", {u"a", u"", u"a b", u"corvanta.exe"}},
      {u"corvanta.exe a\xD83D\xDE00", {u"a\xD83D\xDE00"}},
      {u"corvanta.exe", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_child_args(options_for(c.command_line)), c.child_args)
        << utf16_to_utf8_lossy(c.command_line);
  }
}

}  // namespace
}  // namespace corvanta
