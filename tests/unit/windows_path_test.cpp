// The Windows path rules on text, on every host.
#include "windows_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "text.hpp"

namespace corvanta {
namespace {

// Checks the path functions as plain text operations: each table row gives an input and its exact
// expected output, and no file or folder has to exist. The functions are tested separately, except
// that join_path_text must also agree with join_path followed by a lossy conversion. Lone
// surrogates appear in several tables because Windows names may be ill-formed UTF-16.
constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Either slash counts as a separator and is kept as it stands, so "C:/x/" gains no backslash. An
// empty folder adds none either, which keeps the relative path relative.
TEST(JoinPath, OneBackslashUnlessTheFolderEndsInASeparator) {
  const struct {
    std::u16string folder, relative, joined;
  } cases[] = {
      {uR"(C:\Users\u\AppData\Local)", u"corvanta", uR"(C:\Users\u\AppData\Local\corvanta)"},
      {uR"(C:\Users\u\AppData\Local\)", u"corvanta", uR"(C:\Users\u\AppData\Local\corvanta)"},
      {u"C:/x/", uR"(.\a)", uR"(C:/x/.\a)"},
      // No normalisation: the ".\" of an archive path stays.
      {uR"(C:\u\corvanta)", uR"(.\data\x.bin)", uR"(C:\u\corvanta\.\data\x.bin)"},
      {u"C:", u"x", uR"(C:\x)"},
      {u"", uR"(.\x)", uR"(.\x)"},
      // A lone surrogate is a code unit like any other.
      {u"C:\\p\xD800", uR"(.\y)", u"C:\\p\xD800\\.\\y"},
  };
  for (const auto& c : cases) {
    // The comparison is made on UTF-16 and stays exact; only the failure message goes through the
    // lossy conversion.
    EXPECT_EQ(join_path(c.folder, c.relative), c.joined) << utf16_to_utf8_lossy(c.joined);
  }
}

TEST(JoinPathText, IsTheJoinedPathAsALineShowsIt) {
  // A std::string, because the rows below join it to literals with +, which two bare literals do
  // not allow.
  const std::string fffd = REPLACEMENT;
  const struct {
    std::u16string folder;
    std::string relative, text;
  } cases[] = {
      {uR"(C:\u\corvanta)", ".\\a b\\\xC3\xA9.txt", "C:\\u\\corvanta\\.\\a b\\\xC3\xA9.txt"},
      {uR"(C:\u\corvanta\)", R"(.\a)", R"(C:\u\corvanta\.\a)"},
      {u"C:/u/", R"(.\a)", R"(C:/u/.\a)"},
      {u"", R"(.\a)", R"(.\a)"},
      // A lone surrogate in the folder is shown as U+FFFD; a pair is one
      // character.
      {u"C:\\d\xD800", R"(.\a)", "C:\\d" + fffd + R"(\.\a)"},
      {u"C:\\d\xDC00\\", R"(.\a)", "C:\\d" + fffd + R"(\.\a)"},
      {u"C:\\d\xD83D\xDE00", R"(.\a)", "C:\\d\xF0\x9F\x98\x80" R"(\.\a)"},
  };
  for (const auto& c : cases) {
    // The literal catches a mistake that both routes below would share.
    EXPECT_EQ(join_path_text(c.folder, c.relative), c.text);
    // The same text as converting the joined path back, which it replaces.
    EXPECT_EQ(join_path_text(c.folder, c.relative),
              utf16_to_utf8_lossy(join_path(c.folder, utf8_to_utf16(c.relative))));
  }
}

// The cut comes first, then at most one "." component goes: "a\.\.\b" is cut to "a\.\." and ends
// as "a\.". A ".." is kept, since dropping it would name another folder.
TEST(ParentFolder, CutsAtTheLastSeparatorAndDropsATrailingDot) {
  const struct {
    std::u16string path, parent;
  } cases[] = {
      {uR"(\\?\C:\u\corvanta\data\x.bin)", uR"(\\?\C:\u\corvanta\data)"},
      {uR"(C:\u\corvanta\.\x.dll)", uR"(C:\u\corvanta)"},
      {u"C:/u/./x", u"C:/u"},
      {uR"(C:\u/x)", uR"(C:\u)"},
      {uR"(C:\u\)", uR"(C:\u)"},
      {uR"(a\..\b)", uR"(a\..)"},
      {uR"(a\.\.\b)", uR"(a\.)"},
      {uR"(\x)", u""},
      {u"x.dll", u""},
      {u"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parent_folder(c.path), c.parent) << utf16_to_utf8_lossy(c.path);
  }
}

TEST(FinalComponent, IsTheTextAfterTheLastSeparator) {
  const struct {
    std::u16string path;
    // Empty when the path is empty or ends in a separator; a path with no separator is a name as a
    // whole.
    std::optional<std::u16string> name;
  } cases[] = {
      {uR"(C:\Apps\corvanta-qs.exe)", u"corvanta-qs.exe"},
      {u"C:/Apps/x.exe", u"x.exe"},
      {uR"(C:\Apps/it's a launcher.exe)", u"it's a launcher.exe"},
      {u"x.exe", u"x.exe"},
      {u"\\\\?\\C:\\a\xD800.exe", u"a\xD800.exe"},
      {uR"(C:\Apps\)", std::nullopt},
      {u"C:/", std::nullopt},
      {u"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(final_component(c.path), c.name) << utf16_to_utf8_lossy(c.path);
  }
}

// A share's two leading backslashes give way to the prefix "\\?\UNC\", while a drive path just
// gains "\\?\" in front.
TEST(ExtendedForm, PrefixesDrivePathsAndShares) {
  const struct {
    std::u16string full, extended;
  } cases[] = {
      {uR"(C:\u\corvanta\x.dll)", uR"(\\?\C:\u\corvanta\x.dll)"},
      {uR"(C:\)", uR"(\\?\C:\)"},
      {uR"(\\server\share\x)", uR"(\\?\UNC\server\share\x)"},
      // A device path and a path in the \\?\ form already stay as they are.
      {uR"(\\.\AUX)", uR"(\\.\AUX)"},
      {uR"(\\?\C:\x)", uR"(\\?\C:\x)"},
      {uR"(\\?\UNC\server\share\x)", uR"(\\?\UNC\server\share\x)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extended_form(c.full), c.extended) << utf16_to_utf8_lossy(c.full);
  }
}

TEST(IsExtendedPath, OnlyTheBackslashPrefix) {
  EXPECT_TRUE(is_extended_path(uR"(\\?\C:\x)"));
  EXPECT_TRUE(is_extended_path(uR"(\\?\UNC\s\x)"));
  EXPECT_FALSE(is_extended_path(uR"(\\.\AUX)"));
  // Windows still normalises a path spelled this way, so it must not pass for an extended one.
  EXPECT_FALSE(is_extended_path(u"//?/C:/x"));
  EXPECT_FALSE(is_extended_path(uR"(\??\C:\x)"));
  EXPECT_FALSE(is_extended_path(uR"(C:\x)"));
}

}  // namespace
}  // namespace corvanta
