#include "command_line.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "text.hpp"

namespace corvanta {
namespace {

using Words = std::vector<std::u16string>;

struct SplitCase {
  std::u16string command_line;
  Words expected;
};

void expect_splits(const std::vector<SplitCase>& cases) {
  for (const SplitCase& c : cases) {
    EXPECT_EQ(split_command_line(c.command_line), c.expected)
        << utf16_to_utf8_lossy(c.command_line);
  }
}

TEST(SplitCommandLine, TextAfterTheFirstWord) {
  std::vector<SplitCase> cases = {
      {uR"("a b" c)", {u"a b", u"c"}},
      {uR"(a\\\"b)", {uR"(a\"b)"}},
      {uR"(a\\"b c")", {uR"(a\b c)"}},
      {uR"("a""b")", {uR"(a"b)"}},
      {uR"(a\b)", {uR"(a\b)"}},
      {uR"(a "" b)", {u"a", u"", u"b"}},
      {uR"("abc)", {u"abc"}},
      // Quotes, and the end of the text inside them.
      {uR"(a"b c"d)", {u"ab cd"}},
      {uR"("")", {u""}},
      {uR"("" "")", {u"", u""}},
      {uR"("a"" b")", {uR"(a" b)"}},
      {uR"("""")", {uR"(")"}},
      {uR"(""")", {uR"(")"}},
      {uR"(")", {u""}},
      // Backslash runs: 2n before a quote, 2n+1 before a quote, no quote.
      {uR"(\\\\"a b" \\\\\"c \\\ d\\)", {uR"(\\a b)", uR"(\\"c)", uR"(\\\)", uR"(d\\)"}},
      {uR"("a\\")", {uR"(a\)"}},
      {uR"("a\" b")", {uR"(a" b)"}},
      // Only space and tab separate; runs of them count once, also at the end.
      {u"a \t  b\t", {u"a", u"b"}},
      {u"a\nb\u3000c\u00A0d", {u"a\nb\u3000c\u00A0d"}},
      {u"\"\" ", {u""}},
      {u"", {}},
  };
  for (SplitCase& c : cases) {
    c.command_line.insert(0, u"prog.exe  ");
    c.expected.insert(c.expected.begin(), u"prog.exe");
  }
  expect_splits(cases);
}

TEST(SplitCommandLine, FirstWord) {
  expect_splits({
      {uR"("C:\Program Files\x\corvanta-install.exe")", {uR"(C:\Program Files\x\corvanta-install.exe)"}},
      {uR"(C:\"Program Files"\x\corvanta-qs.exe)", {uR"(C:\Program Files\x\corvanta-qs.exe)"}},
      // No escapes: a backslash before a quote stays and the quote toggles.
      {uR"(C:\dir\"a b"\ c)", {uR"(C:\dir\a b\)", u"c"}},
      {uR"("C:\a b)", {uR"(C:\a b)"}},
      {u"C:\\a.exe\t\"b\"", {u"C:\\a.exe", u"b"}},
      // The first word exists even when empty.
      {uR"("" a)", {u"", u"a"}},
      {u" a", {u"", u"a"}},
      {u"\"\"", {u""}},
      // An empty text gives no words; the caller supplies the program path.
      {u"", {}},
  });
}

// Whether every quote that `append_quoted_argument` wrote, other than the
// enclosing pair, is escaped: then no splitting convention can see "" there.
bool only_escaped_quotes(std::u16string_view written, bool enclosed) {
  if (enclosed) written = written.substr(1, written.size() - 2);
  std::size_t backslashes = 0;
  for (char16_t c : written) {
    if (c == u'"' && backslashes % 2 == 0) return false;
    backslashes = c == u'\\' ? backslashes + 1 : 0;
  }
  return true;
}

TEST(BuildCommandLine, WritesWhatTheSplittingGivesBack) {
  const std::u16string program = uR"(C:\Program Files\corvanta\.\corvanta.exe)";
  const std::u16string pieces[] = {
      u"a", u"Z", u"--x=1", u" ", u"\t", u"\"", u"\\", u"\\\\\\", u"\\\"", u"\u00E9", u"\u4E2D",
      u"\U0001F600", u"\xD800", u"\n",
  };
  std::mt19937 random(20240601);
  auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int round = 0; round < 4000; ++round) {
    Words arguments(below(6));
    for (std::u16string& argument : arguments) {
      for (std::size_t n = below(8); n > 0; --n) argument += pieces[below(std::size(pieces))];
    }
    const std::u16string command_line = build_command_line(program, arguments);
    Words expected = arguments;
    expected.insert(expected.begin(), program);
    ASSERT_EQ(split_command_line(command_line), expected) << utf16_to_utf8_lossy(command_line);
    for (const std::u16string& argument : arguments) {
      std::u16string written;
      append_quoted_argument(written, argument);
      const bool enclosed = argument.empty() || argument.find_first_of(u" \t") != argument.npos;
      ASSERT_EQ(written.front() == u'"', enclosed) << utf16_to_utf8_lossy(written);
      ASSERT_TRUE(only_escaped_quotes(written, enclosed)) << utf16_to_utf8_lossy(written);
    }
  }
}

TEST(BuildCommandLine, QuotesTheProgramAndEscapesEachArgument) {
  EXPECT_EQ(build_command_line(uR"(C:\a b\c.exe)", {u"", u"x", uR"(a "b\" c\)", uR"(d\\"e)", u"\\"}),
            uR"("C:\a b\c.exe" "" x "a \"b\\\" c\\" d\\\\\"e \)");
  EXPECT_EQ(build_command_line(u"c.exe", {}), u"\"c.exe\"");
}

}  // namespace
}  // namespace corvanta
