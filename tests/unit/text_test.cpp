#include "text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvanta {
namespace {

using namespace std::string_literals;

#define R "\xEF\xBF\xBD"  // U+FFFD

struct Utf8Case {
  std::string bytes;
  std::string expected;
};

std::string lossy(const std::string& bytes) {
  return decode_utf8_lossy({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

TEST(DecodeUtf8Lossy, ReplacesEachMaximalSubpart) {
  const Utf8Case cases[] = {
      // The standard's examples of substituting maximal subparts.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" R R R "b" R "c" R R "d"},
      {"\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", R R R R R R R R "A"},  // non-shortest forms
      {"\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", R R R R R R R R "A"},  // surrogates
      {"\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", R R R R R "A" R R "B"},  // past U+10FFFF
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", R R R R "A"},          // truncated
      // Overlong and out-of-range lead bytes, each byte on its own.
      {"\xC1\xBF", R R},
      {"\xF4\x90\x80\x80", R R R R},
      {"\xF5\x80", R R},
      {"\xFE\xFF", R R},
      // A truncated sequence at the very end is one subpart.
      {"ab\xF0\x9F\x98", "ab" R},
      {"\xE2\x82", R},
      // After a long ASCII run, and inside one (the eight-byte fast path).
      {"0123456789abcdefghij\x80z", "0123456789abcdefghij" R "z"},
      {"0123456\xC3\xA9" "89abcdef\xFF" "0123456789", "0123456\xC3\xA9" "89abcdef" R "0123456789"},
      // Well-formed input is copied unchanged, the boundaries of each form too.
      {"\0\x7F"s, "\0\x7F"s},
      {"\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},
      {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {R, R},
      {"", ""},
  };
  for (const Utf8Case& c : cases) {
    EXPECT_EQ(lossy(c.bytes), c.expected) << testing::PrintToString(c.bytes);
  }
}

struct Utf16Case {
  std::u16string text;
  std::optional<std::string> strict;
  std::string lossy;
};

TEST(Utf16ToUtf8, FailsOrReplacesOnUnpairedSurrogates) {
  const Utf16Case cases[] = {
      {u"", "", ""},
      {u"C:\\x", "C:\\x", "C:\\x"},
      {u"\u00E9\u4E2D\uFFFF", "\xC3\xA9\xE4\xB8\xAD\xEF\xBF\xBF", "\xC3\xA9\xE4\xB8\xAD\xEF\xBF\xBF"},
      {u"\U0001F600\U0010FFFF", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {u"a\xD800", std::nullopt, "a" R},
      {u"\xD800z", std::nullopt, R "z"},
      {u"\xDC00", std::nullopt, R},
      {u"\xDC00\xD800", std::nullopt, R R},  // the wrong order is no pair
      {u"\xD83D\xD83D\xDE00", std::nullopt, R "\xF0\x9F\x98\x80"},
  };
  for (const Utf16Case& c : cases) {
    EXPECT_EQ(utf16_to_utf8(c.text), c.strict) << testing::PrintToString(c.lossy);
    EXPECT_EQ(utf16_to_utf8_lossy(c.text), c.lossy);
    EXPECT_EQ(is_well_formed_utf16(c.text), c.strict.has_value()) << testing::PrintToString(c.lossy);
  }
}

TEST(Utf8ToUtf16, ConvertsEveryFormAndReplacesIllFormedBytes) {
  const struct {
    std::string text;
    std::u16string expected;
  } cases[] = {
      {"", u""},
      {"a\0b"s, u"a\0b"s},
      {"\xC3\xA9\xE4\xB8\xAD\xEF\xBF\xBF", u"\u00E9\u4E2D\uFFFF"},
      {"\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", u"\U0001F600\U0010FFFF"},
      {"\xED\xA0\x80x\xE2\x82", u"\uFFFD\uFFFD\uFFFDx\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_to_utf16(c.text), c.expected) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace corvanta

namespace corvanta {
namespace {

// Each character that forges or hides lines, and its neighbours on both
// sides, which do not.
TEST(Text, MisleadingCharactersAndTheirNeighbours) {
  using E = MisleadingEffect;
  const std::pair<char32_t, std::optional<E>> cases[] = {
      {0x2027, {}}, {0x2028, E::breaks_line}, {0x2029, E::breaks_line}, {0x202A, E::reorders_text},
      {0x202B, E::reorders_text}, {0x202C, E::reorders_text}, {0x202D, E::reorders_text},
      {0x202E, E::reorders_text}, {0x202F, {}}, {0x2065, {}}, {0x2066, E::reorders_text},
      {0x2067, E::reorders_text}, {0x2068, E::reorders_text}, {0x2069, E::reorders_text}, {0x206A, {}},
      {0x061B, {}}, {0x061C, E::reorders_text}, {0x061D, {}}, {0x200B, {}}, {0x200C, {}}, {0x200D, {}},
      {0x200E, E::reorders_text}, {0x200F, E::reorders_text}, {0x2010, {}}, {0xFEFE, {}},
      {0xFEFF, E::shows_nothing}, {0xFF00, {}}, {'\n', {}}, {'a', {}}, {0x1F600, {}},
  };
  for (const auto& [c, effect] : cases) EXPECT_EQ(misleading_effect(c), effect) << std::hex << unsigned(c);
}

}  // namespace
}  // namespace corvanta
