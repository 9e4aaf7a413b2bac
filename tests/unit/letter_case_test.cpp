// The letter-case fold against Unicode's own data: every BMP code point
// folds to its simple upper-case mapping in Debian's unicode-data, read here
// line by line, or stays as it is.
#include "letter_case.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvanta {
namespace {

constexpr const char* UNICODE_DATA = "/usr/share/unicode/UnicodeData.txt";

TEST(LetterCase, EveryBmpCodePointFoldsAsUnicodeDataSays) {
  std::ifstream data(UNICODE_DATA);
  if (!data) GTEST_SKIP() << UNICODE_DATA << " is not there (Debian's unicode-data)";
  std::vector<char32_t> expected(0x10000);
  for (char32_t c = 0; c < expected.size(); ++c) expected[c] = c;
  std::size_t mapped = 0;
  for (std::string line; std::getline(data, line);) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, ';');) fields.push_back(field);
    if (fields.size() < 13 || fields[12].empty()) continue;
    const unsigned long code = std::stoul(fields[0], nullptr, 16), upper = std::stoul(fields[12], nullptr, 16);
    if (code > 0xFFFF || upper > 0xFFFF) continue;  // NTFS up-cases UTF-16 units only
    expected[code] = static_cast<char32_t>(upper);
    ++mapped;
  }
  EXPECT_GT(mapped, 1000u);
  std::size_t wrong = 0;
  for (char32_t c = 0; c < expected.size(); ++c)
    if (upper_case(c) != expected[c] && ++wrong <= 10)
      ADD_FAILURE() << "U+" << std::hex << std::uppercase << static_cast<unsigned>(c) << " folds to U+"
                    << static_cast<unsigned>(upper_case(c)) << ", not U+" << static_cast<unsigned>(expected[c]);
  EXPECT_EQ(wrong, 0u);
}

TEST(LetterCase, BeyondTheBmpCaseIsKept) {
  for (char32_t c : {U'\U00010400', U'\U00010428', U'\U0001E922', U'\U0010FFFF'})
    EXPECT_EQ(upper_case(c), c) << std::hex << static_cast<unsigned>(c);
  EXPECT_EQ(fold_upper(U"a\U00010428\u017F\u0131z"), U"A\U00010428SIZ");
}

}  // namespace
}  // namespace corvanta
