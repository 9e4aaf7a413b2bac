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

// The words after the first of `command_line`, as Microsoft's documentation
// of the C runtime's parsing states the rules, written here as the test's own
// reference rather than taken from the code under test: space and tab
// separate outside quotes; a run of backslashes followed by a quote gives half
// of them, and the quote is literal if the run is odd, toggles quoting if even;
// backslashes not followed by a quote are literal; inside quotes "" is one
// literal quote. The first word is skipped as the program path.
Words documented_split_after_program(std::u16string_view command_line) {
  std::size_t at = 0;
  bool quoted = false;
  while (at < command_line.size() && (quoted || (command_line[at] != u' ' && command_line[at] != u'\t'))) {
    if (command_line[at] == u'"') quoted = !quoted;
    ++at;
  }
  Words words;
  std::u16string word;
  bool in_word = false;
  quoted = false;
  while (at <= command_line.size()) {
    const char16_t c = at < command_line.size() ? command_line[at] : u'\0';
    const bool end = at == command_line.size();
    if (end || (!quoted && (c == u' ' || c == u'\t'))) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      ++at;
      continue;
    }
    in_word = true;
    if (c == u'\\') {
      std::size_t run = command_line.find_first_not_of(u'\\', at);
      if (run == std::u16string_view::npos) run = command_line.size();
      const std::size_t count = run - at;
      if (run < command_line.size() && command_line[run] == u'"') {
        word.append(count / 2, u'\\');
        if (count % 2 == 1) word += u'"';
        at = run + (count % 2 == 1 ? 1 : 0);
      } else {
        word.append(count, u'\\');
        at = run;
      }
    } else if (c == u'"') {
      if (quoted && at + 1 < command_line.size() && command_line[at + 1] == u'"') {
        word += u'"';
        at += 2;
      } else {
        quoted = !quoted;
        ++at;
      }
    } else {
      word += c;
      ++at;
    }
  }
  return words;
}

// The reference itself, on cases from the documentation's own table.
TEST(BuildCommandLine, TheTestsReferenceSplitsTheDocumentedExamples) {
  const std::pair<std::u16string, Words> cases[] = {
      {uR"(p "abc" d e)", {u"abc", u"d", u"e"}},
      {uR"(p a\\b d"e f"g h)", {uR"(a\\b)", u"de fg", u"h"}},
      {uR"(p a\\\"b c d)", {uR"(a\"b)", u"c", u"d"}},
      {uR"(p a\\\\"b c" d e)", {uR"(a\\b c)", u"d", u"e"}},
      {uR"(p a"b"" c d)", {uR"(ab" c d)"}},
  };
  for (const auto& [command_line, words] : cases)
    EXPECT_EQ(documented_split_after_program(command_line), words) << utf16_to_utf8_lossy(command_line);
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

TEST(BuildCommandLine, WritesWhatTheDocumentedSplittingGivesBack) {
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
    ASSERT_TRUE(command_line.starts_with(u'"' + program + u"\"")) << utf16_to_utf8_lossy(command_line);
    ASSERT_EQ(documented_split_after_program(command_line), arguments) << utf16_to_utf8_lossy(command_line);
    for (const std::u16string& argument : arguments) {
      std::u16string written;
      append_quoted_argument(written, argument);
      const bool blank = argument.empty() || argument.find_first_of(u" \t") != argument.npos;
      ASSERT_EQ(written.front() == u'"', blank) << utf16_to_utf8_lossy(written);
      ASSERT_TRUE(only_escaped_quotes(written, blank)) << utf16_to_utf8_lossy(written);
    }
  }
}

// Literal forms: what each argument is written as.
TEST(BuildCommandLine, EachArgumentIsWrittenSo) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"", uR"("")"},
      {u"a", u"a"},
      {u"a b", uR"("a b")"},
      {u"a\tb", u"\"a\tb\""},
      {uR"(a"b)", uR"(a\"b)"},
      {uR"(")", uR"(\")"},
      {uR"("")", uR"(\"\")"},
      {uR"(a\b)", uR"(a\b)"},
      {uR"(a\)", uR"(a\)"},
      {uR"(a b\)", uR"("a b\\")"},
      {uR"(a b\\)", uR"("a b\\\\")"},
      {uR"(a\"b)", uR"(a\\\"b)"},
      {uR"(a\\"b c)", uR"("a\\\\\"b c")"},
      {uR"("say ""hi"" now")", uR"("\"say \"\"hi\"\" now\"")"},
      {u"\u00E9\u4E2D", u"\u00E9\u4E2D"},
      {u"a\nb", u"a\nb"},
  };
  for (const auto& [argument, expected] : cases) {
    std::u16string written;
    append_quoted_argument(written, argument);
    EXPECT_EQ(written, expected) << utf16_to_utf8_lossy(argument);
  }
}

TEST(BuildCommandLine, QuotesTheProgramAndEscapesEachArgument) {
  EXPECT_EQ(build_command_line(uR"(C:\a b\c.exe)", {u"", u"x", uR"(a "b\" c\)", uR"(d\\"e)", u"\\"}),
            uR"("C:\a b\c.exe" "" x "a \"b\\\" c\\" d\\\\\"e \)");
  EXPECT_EQ(build_command_line(u"c.exe", {}), u"\"c.exe\"");
}

}  // namespace
}  // namespace corvanta
