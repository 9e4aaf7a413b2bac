#include "escape.hpp"

#include <algorithm>
#include <span>

#include "text.hpp"

namespace corvanta {
namespace {

struct CodePointRange {
  char32_t first, last;
};

#include "unicode_tables.inc"

bool in_table(std::span<const CodePointRange> table, char32_t c) {
  auto after = std::upper_bound(table.begin(), table.end(), c,
                                [](char32_t value, const CodePointRange& r) { return value < r.first; });
  return after != table.begin() && c <= (after - 1)->last;
}

void append_hex_escape(std::string& out, char32_t c) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  while (n > 0) out += digits[--n];
  out += '}';
}

// The escaping over the code points of either kind of text.
template <typename Text>
std::string quote_code_points(Text text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_code_point(text, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\'': out += "\\'"; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
    }
    // Surrogates are in NON_PRINTABLE (Cs); a paired one never reaches here
    // as a surrogate. A combining mark is printable but shown as a code, since
    // it would fuse with the quote or the character before it.
    if (in_table(GRAPHEME_EXTEND, c) || in_table(NON_PRINTABLE, c)) {
      append_hex_escape(out, c);
    } else {
      append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string escape_quoted(std::u16string_view text) { return quote_code_points(text); }

std::string escape_quoted(std::string_view text) { return quote_code_points(text); }

}  // namespace corvanta
