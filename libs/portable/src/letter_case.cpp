#include "letter_case.hpp"

#include <algorithm>
#include <iterator>

namespace corvanta {
namespace {

struct UpperCaseRun {
  char16_t first, last, delta, stride;
};

#include "upper_case_table.inc"

}  // namespace

// One table for every build, so that they order and compare names alike.
// Unicode's simple upper-case mapping is the one glibc's C.UTF-8 locale
// gave the Linux packer, so Linux archives stay byte-identical to what
// earlier releases wrote (their archives and cache entries stay valid). It
// maps more than Wine's LCMapStringEx (µ, ı, ſ, ς and 23 more), which can
// only make more names count as one: no pair Windows may hold as one is
// missed. Refusing a pair Windows keeps apart costs a rename; missing one
// costs a file overwritten on the user's disk. The up-case table NTFS writes
// at format time could not be compared with it here.
char32_t upper_case(char32_t c) {
  if (c > 0xFFFF) return c;
  // The last run that starts at or before c.
  auto starts_after = [](char32_t code, const UpperCaseRun& run) { return code < run.first; };
  const UpperCaseRun* next = std::upper_bound(std::begin(UPPER_CASE), std::end(UPPER_CASE), c, starts_after);
  if (next == std::begin(UPPER_CASE)) return c;
  const UpperCaseRun& run = *std::prev(next);
  if (c > run.last || (c - run.first) % run.stride != 0) return c;
  return static_cast<char16_t>(c + run.delta);
}

std::u32string fold_upper(std::u32string_view text) {
  std::u32string out(text);
  for (char32_t& c : out) c = upper_case(c);
  return out;
}

}  // namespace corvanta
