#include <gtest/gtest.h>

#include <string>

#include "signer_process.hpp"

namespace corvanta::pack::platform {
namespace {

TEST(KeepOutput, KeepsTheLastOutputFromALineStart) {
  const std::string line = "a line of output\n";
  std::string kept;
  // Whole up to twice the bound.
  while (kept.size() + line.size() <= 2 * MAX_KEPT_OUTPUT) keep_output(kept, line);
  const std::size_t whole = kept.size();
  keep_output(kept, "");
  EXPECT_EQ(kept.size(), whole);
  // Past it, cut back to the bound, at the start of a line.
  keep_output(kept, line + line);
  EXPECT_LE(kept.size(), MAX_KEPT_OUTPUT);
  EXPECT_GT(kept.size(), MAX_KEPT_OUTPUT - line.size());
  EXPECT_EQ(kept.substr(0, line.size()), line);
  EXPECT_EQ(kept.substr(kept.size() - line.size()), line);
  // Output with no line end is cut at the bound itself; the newest byte stays.
  std::string one_line(3 * MAX_KEPT_OUTPUT, 'x');
  one_line.back() = 'z';
  std::string cut;
  keep_output(cut, one_line);
  EXPECT_EQ(cut.size(), MAX_KEPT_OUTPUT);
  EXPECT_EQ(cut.back(), 'z');
  // Endless output in small pieces never holds more than twice the bound.
  std::string endless;
  for (int i = 0; i < 100000; ++i) {
    keep_output(endless, "more\n");
    ASSERT_LE(endless.size(), 2 * MAX_KEPT_OUTPUT);
  }
}

}  // namespace
}  // namespace corvanta::pack::platform
