#include "escape.hpp"

#include <gtest/gtest.h>

#include <string>

#include "text.hpp"

namespace corvanta {
namespace {

using namespace std::string_literals;

TEST(EscapeQuoted, AppliesEachRule) {
  const struct {
    std::u16string text;
    std::string expected;
  } cases[] = {
      {u"", R"("")"},
      {u"it's a \"C:\\x\"", R"("it\'s a \"C:\\x\"")"},
      {u"a\tb\rc\nd", R"("a\tb\rc\nd")"},
      // Other controls, with the code in lower-case hex without leading zeros.
      {u"\0\x01\x1F\x7F\x9F"s, R"("\u{0}\u{1}\u{1f}\u{7f}\u{9f}")"},
      // Lone surrogates, also in the wrong order; a real pair stays as it is.
      {u"\xD800|\xDFFF|\xDC00\xD800", R"("\u{d800}|\u{dfff}|\u{dc00}\u{d800}")"},
      {u"\U0001F600", "\"\xF0\x9F\x98\x80\""},
      // Grapheme_Extend, wherever it stands, whatever its category: Mn, Me,
      // Mc, Lm, Cf, and past the BMP.
      {u"\u0301e\u0301\u20DD\u09BE\uFF9E\u200D\U0001D167\U000E0020",
       R"("\u{301}e\u{301}\u{20dd}\u{9be}\u{ff9e}\u{200d}\u{1d167}\u{e0020}")"},
      // Format characters, separators other than SPACE, private use.
      {u"\u00AD\u0600\u200B\uFEFF", R"("\u{ad}\u{600}\u{200b}\u{feff}")"},
      {u" \u00A0\u3000\u2028\u2029", R"(" \u{a0}\u{3000}\u{2028}\u{2029}")"},
      {u"\uE000\U000F0000", R"("\u{e000}\u{f0000}")"},
      // Unassigned, noncharacters included.
      {u"\u0378\uFFFF\U0001FFFE\U0010FFFF", R"("\u{378}\u{ffff}\u{1fffe}\u{10ffff}")"},
      // Printable: Latin, a spacing mark that does not extend, and characters
      // assigned only through a First/Last range of the character database.
      {u"\u00E9\u0903\u4E00\u9FFF\uAC00\U00020000",
       "\"\xC3\xA9\xE0\xA4\x83\xE4\xB8\x80\xE9\xBF\xBF\xEA\xB0\x80\xF0\xA0\x80\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_quoted(c.text), c.expected) << c.expected;
  }
}

TEST(EscapeQuoted, ReadsUtf8AsTheSameCharacters) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", R"("")"},
      {".\\it's\t\"x\"", R"(".\\it\'s\t\"x\"")"},
      {"\0\x1F\x7F"s, R"("\u{0}\u{1f}\u{7f}")"},
      // Two, three and four bytes.
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      // A combining mark, a format character, a space other than SPACE.
      {"e\xCC\x81\xE2\x80\x8B\xC2\xA0", R"("e\u{301}\u{200b}\u{a0}")"},
      // Ill-formed bytes count as U+FFFD, one for each maximal subpart, which
      // is printable and shown as itself.
      {"a\xFF\xE2\x82z\xED\xA0\x80", "\"a\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_quoted(c.text), c.expected) << c.expected;
    EXPECT_EQ(escape_quoted(c.text), escape_quoted(utf8_to_utf16(c.text))) << c.expected;
  }
}

}  // namespace
}  // namespace corvanta
