// escape_quoted on any UTF-16 text: the result is one quoted, valid UTF-8
// string without raw control characters, and undoing the escapes gives the
// text back, lone surrogates included.
#include <cstdint>
#include <string>

#include "escape.hpp"
#include "reference.hpp"

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Undoes the escapes of the text between the quotes; fails on anything that
// is neither a known escape nor a character allowed to stand for itself.
std::u16string unescape(std::string_view inner) {
  const std::u32string chars =
      fuzz::reference_decode(reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size());
  std::u16string out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    fuzz::check(!is_control(c), "raw control character in the output");
    fuzz::check(c != U'"' && c != U'\'', "unescaped quote inside the quotes");
    if (c != U'\\') {
      out += fuzz::reference_utf16(std::u32string(1, c));
      continue;
    }
    fuzz::check(i + 1 < chars.size(), "backslash at the end of the quoted text");
    switch (chars[++i]) {
      case U'"': out += u'"'; continue;
      case U'\'': out += u'\''; continue;
      case U'\\': out += u'\\'; continue;
      case U't': out += u'\t'; continue;
      case U'r': out += u'\r'; continue;
      case U'n': out += u'\n'; continue;
      case U'u': break;
      default: fuzz::fail("unknown escape");
    }
    fuzz::check(i + 1 < chars.size() && chars[++i] == U'{', "\\u without {");
    char32_t code = 0;
    std::size_t digits = 0;
    for (++i; i < chars.size() && chars[i] != U'}'; ++i, ++digits) {
      char32_t d = chars[i];
      bool hex = (d >= U'0' && d <= U'9') || (d >= U'a' && d <= U'f');
      fuzz::check(hex, "\\u{} holds a character that is no lower-case hex digit");
      fuzz::check(!(digits == 0 && d == U'0' && i + 1 < chars.size() && chars[i + 1] != U'}'),
                  "\\u{} with a leading zero");
      fuzz::check(digits < 6, "\\u{} with more than six digits");
      code = code * 16 + (d <= U'9' ? d - U'0' : d - U'a' + 10);
    }
    fuzz::check(i < chars.size() && digits > 0, "\\u{ not closed or empty");
    fuzz::check(code <= 0x10FFFF, "\\u{} past U+10FFFF");
    // Printable ASCII always stands for itself or has a short escape, and so
    // do tab, carriage return and line feed.
    fuzz::check(code < 0x20 || code > 0x7E, "\\u{} used for printable ASCII");
    fuzz::check(code != U'\t' && code != U'\r' && code != U'\n', "\\u{} used where \\t, \\r or \\n belongs");
    out += fuzz::reference_utf16(std::u32string(1, code));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::u16string text = fuzz::units_from_bytes(data, size);
  const std::string escaped = corvanta::escape_quoted(text);
  fuzz::check(escaped.size() >= 2 && escaped.front() == '"' && escaped.back() == '"',
              "not enclosed in double quotes");
  fuzz::check(fuzz::is_valid_utf8(escaped), "ill-formed UTF-8");
  fuzz::check(unescape(std::string_view(escaped).substr(1, escaped.size() - 2)) == text,
              "undoing the escapes does not give the text back");
  return 0;
}
