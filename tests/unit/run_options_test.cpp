#include "run_options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "text.hpp"

namespace corvanta {
namespace {

struct ModeCase {
  std::u16string command_line;
  bool install_mode;
  bool quick_support_mode;
  bool silent_install;
  std::vector<std::string> extra_args;
};

// The whole path of parse_run_options after the platform has given the text.
RunOptions options_for(std::u16string_view command_line) {
  std::vector<std::string> words;
  for (const std::u16string& word : split_command_line(command_line)) {
    std::optional<std::string> text = utf16_to_utf8(word);
    EXPECT_TRUE(text.has_value());
    words.push_back(text.value_or(""));
  }
  RunOptions options = make_run_options(std::move(words));
  EXPECT_FALSE(options.silent_install);
  resolve_silent_install(options);
  return options;
}

TEST(RunOptions, ModeFollowsTheFirstWordAndTheArguments) {
  const ModeCase cases[] = {
      {uR"("C:\Apps\corvanta-install.exe")", true, false, true, {}},
      {uR"(C:\Apps\CORVANTA-INSTALL.EXE  )", true, false, true, {}},
      {u"corvanta-install.exe --silent-install", false, false, true, {"--silent-install"}},
      {uR"(corvanta-install.exe "")", false, false, false, {""}},
      {u"corvanta-qs.exe", false, true, false, {}},
      {u"uninstall.exe", true, false, true, {}},
      {u"corvanta-install", false, false, false, {}},
      {u"corvanta.exe --SILENT-INSTALL", false, false, false, {"--SILENT-INSTALL"}},
      {u"corvanta.exe --silent-install=yes", false, false, false, {"--silent-install=yes"}},
      {u"corvanta.exe a --silent-install a", false, false, true, {"a", "--silent-install", "a"}},
      // No separator is needed before the suffix; any letter case matches.
      {u"Setup-Install.EXE", true, false, true, {}},
      {u"myqs.exe", false, true, false, {}},
      {u"C:\\x\\CORVANTA-Qs.Exe", false, true, false, {}},
      {u"qs.exe", false, true, false, {}},
      {u"nstall.exe", false, false, false, {}},
      {u"install.ex", false, false, false, {}},
      {u"corvanta-qs.exe x", false, false, false, {"x"}},
      {u"corvanta.exe x --silent-install --silent-install", false, false, true,
       {"x", "--silent-install", "--silent-install"}},
      // Non-ASCII letters whose lower case holds an ASCII letter do not
      // produce the suffix: U+0130 becomes "i" U+0307.
      {u"\u0130NSTALL.EXE", false, false, false, {}},
      {u"\u0130install.exe", true, false, true, {}},
  };
  for (const ModeCase& c : cases) {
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
            R"(C:\Program Files\x\corvanta-install.exe)");
  EXPECT_EQ(options_for(uR"(C:\"Program Files"\x\corvanta-qs.exe a)").program_path,
            R"(C:\Program Files\x\corvanta-qs.exe)");
  // The empty word the platform half gives when its own path is unknown.
  const RunOptions empty = make_run_options({""});
  EXPECT_EQ(empty.program_path, "");
  EXPECT_FALSE(empty.install_mode || empty.quick_support_mode);
}

}  // namespace
}  // namespace corvanta
