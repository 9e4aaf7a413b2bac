// Plain reference implementations the fuzz targets compare the launcher's
// units with. Written for clarity, not speed, and on purpose in a different
// shape from the units they check, so that one mistake is unlikely to be made
// twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Aborts with a message: libFuzzer then saves the input as a crash.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

inline void check(bool condition, const char* what) {
  if (!condition) fail(what);
}

// The well-formed UTF-8 byte sequences, one row per shape, as the Unicode
// standard tabulates them (Table 3-7): the allowed range of each byte.
struct ByteRange {
  std::uint8_t low, high;
};
struct Utf8Shape {
  std::size_t length;
  ByteRange bytes[4];
};
inline constexpr Utf8Shape UTF8_SHAPES[] = {
    {1, {{0x00, 0x7F}}},
    {2, {{0xC2, 0xDF}, {0x80, 0xBF}}},
    {3, {{0xE0, 0xE0}, {0xA0, 0xBF}, {0x80, 0xBF}}},
    {3, {{0xE1, 0xEC}, {0x80, 0xBF}, {0x80, 0xBF}}},
    {3, {{0xED, 0xED}, {0x80, 0x9F}, {0x80, 0xBF}}},
    {3, {{0xEE, 0xEF}, {0x80, 0xBF}, {0x80, 0xBF}}},
    {4, {{0xF0, 0xF0}, {0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}},
    {4, {{0xF1, 0xF3}, {0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}},
    {4, {{0xF4, 0xF4}, {0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}},
};

// One step of decoding at `p`: the number of bytes taken, and whether they
// form a whole sequence. Ill-formed input takes the longest start of any row
// of the table (a "maximal subpart"), and at least one byte.
struct Step {
  std::size_t length;
  bool well_formed;
};
inline Step reference_step(const std::uint8_t* p, std::size_t available) {
  std::size_t longest = 1;
  for (const Utf8Shape& shape : UTF8_SHAPES) {
    std::size_t matched = 0;
    while (matched < shape.length && matched < available && p[matched] >= shape.bytes[matched].low &&
           p[matched] <= shape.bytes[matched].high)
      ++matched;
    if (matched == shape.length) return {matched, true};
    if (matched > longest) longest = matched;
  }
  return {longest, false};
}

inline char32_t code_point_of(const std::uint8_t* p, std::size_t length) {
  static constexpr std::uint8_t LEAD_MASK[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = p[0] & LEAD_MASK[length];
  for (std::size_t i = 1; i < length; ++i) c = c << 6 | (p[i] & 0x3F);
  return c;
}

// The code points of `bytes`, each maximal ill-formed subpart as U+FFFD.
inline std::u32string reference_decode(const std::uint8_t* bytes, std::size_t size) {
  std::u32string out;
  for (std::size_t i = 0; i < size;) {
    Step step = reference_step(bytes + i, size - i);
    out += step.well_formed ? code_point_of(bytes + i, step.length) : U'\uFFFD';
    i += step.length;
  }
  return out;
}

inline bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    Step step = reference_step(p + i, text.size() - i);
    if (!step.well_formed) return false;
    i += step.length;
  }
  return true;
}

// Encoders written out by the book, for any code point (a surrogate too).
inline std::string reference_utf8(const std::u32string& code_points) {
  std::string out;
  for (char32_t c : code_points) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 + c / 64);
      out += static_cast<char>(0x80 + c % 64);
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 + c / 4096);
      out += static_cast<char>(0x80 + c / 64 % 64);
      out += static_cast<char>(0x80 + c % 64);
    } else {
      out += static_cast<char>(0xF0 + c / 262144);
      out += static_cast<char>(0x80 + c / 4096 % 64);
      out += static_cast<char>(0x80 + c / 64 % 64);
      out += static_cast<char>(0x80 + c % 64);
    }
  }
  return out;
}

inline std::u16string reference_utf16(const std::u32string& code_points) {
  std::u16string out;
  for (char32_t c : code_points) {
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      out += static_cast<char16_t>(0xD800 + (c - 0x10000) / 1024);
      out += static_cast<char16_t>(0xDC00 + (c - 0x10000) % 1024);
    }
  }
  return out;
}

// UTF-16 code units to code points; an unpaired surrogate stays itself.
inline std::u32string reference_code_points(std::u16string_view units) {
  std::u32string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    bool high = u >= 0xD800 && u < 0xDC00;
    if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      out += 0x10000 + (u - 0xD800) * 1024 + (units[i + 1] - 0xDC00);
      ++i;
    } else {
      out += u;
    }
  }
  return out;
}

// Bytes as little-endian UTF-16 code units (an odd last byte is dropped).
inline std::u16string units_from_bytes(const std::uint8_t* data, std::size_t size) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < size; i += 2) units += static_cast<char16_t>(data[i] | data[i + 1] << 8);
  return units;
}

}  // namespace fuzz
