// Text conversions. UTF-8 inside the launcher; UTF-16 (char16_t) only where
// it meets the operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvanta {

// Decodes bytes as UTF-8, replacing each maximal ill-formed subsequence with
// one U+FFFD (the Unicode standard's "substitution of maximal subparts").
// Well-formed input is copied unchanged.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

// The code points of well-formed UTF-8 (no overlong form, surrogate or value
// past U+10FFFF); nothing at the first ill-formed subsequence. The same
// decoder as decode_utf8_lossy, so the two never disagree on what is valid.
std::optional<std::u32string> decode_utf8_strict(std::string_view bytes);

// Whether the text holds no unpaired surrogate: is valid Unicode.
bool is_well_formed_utf16(std::u16string_view text);

// UTF-16 to UTF-8; nothing when the text holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// UTF-16 to UTF-8 with every unpaired surrogate shown as U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);

// UTF-8 (well-formed, as every string inside the launcher is) to UTF-16.
// Ill-formed bytes become U+FFFD as in decode_utf8_lossy.
std::u16string utf8_to_utf16(std::string_view text);

// C0, DEL and C1. C1 characters are legal in NTFS names, but no application
// means them: they come from text decoded in the wrong code page, and some
// terminals act on them (U+009B starts a control sequence).
inline bool is_control_character(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// What a character does that makes shown text read as other text.
enum class MisleadingEffect {
  breaks_line,     // U+2028, U+2029: a line break to log viewers and line splitters
  reorders_text,   // a bidirectional control: the text around it shows in another order
  shows_nothing,   // U+FEFF: a byte order mark inside the text, invisible
};

// The effect of `c` when it is one of the characters that forge or hide
// lines of text, or nothing: Unicode's line and paragraph separators, the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
// to U+2069: "report" U+202E "txt.exe" reads as a .txt) and U+FEFF. The
// zero-width non-joiner and joiner (U+200C, U+200D) belong to real words
// and emoji, and are none of them.
std::optional<MisleadingEffect> misleading_effect(char32_t c);

// A code point as Unicode names it: "U+0009", "U+1F600".
std::string code_point_name(char32_t c);

// Appends the UTF-8 form of one code point (a surrogate too, as the three
// bytes of its generalized form: callers decide what a lone one means).
void append_utf8(std::string& out, char32_t code_point);

// The code point starting at `text[index]`, advancing `index` past it. An
// unpaired surrogate comes back as itself, one code unit long.
inline char32_t next_code_point(std::u16string_view text, std::size_t& index) {
  char32_t unit = text[index++];
  if (unit >= 0xD800 && unit <= 0xDBFF && index < text.size() && text[index] >= 0xDC00 &&
      text[index] <= 0xDFFF) {
    return 0x10000 + ((unit - 0xD800) << 10) + (text[index++] - 0xDC00);
  }
  return unit;
}

// The code point of UTF-8 starting at `text[index]`, advancing `index` past
// it; a maximal ill-formed subpart comes back as one U+FFFD, as in
// decode_utf8_lossy.
char32_t next_code_point(std::string_view text, std::size_t& index);

inline bool is_surrogate(char32_t code_point) {
  return code_point >= 0xD800 && code_point <= 0xDFFF;
}

}  // namespace corvanta
