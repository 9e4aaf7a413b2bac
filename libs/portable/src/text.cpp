#include "text.hpp"

#include <cstring>

namespace corvanta {
namespace {

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// One step of UTF-8 decoding: a well-formed sequence, or a maximal
// ill-formed subpart (at least one byte) that stands for one U+FFFD.
struct Decoded {
  char32_t code_point;  // U+FFFD for an ill-formed subpart
  std::size_t length;
  bool well_formed;
};

// The well-formed sequences of the standard's table: the length a lead byte
// announces and the range of its second byte (the others are 80..BF). The
// narrowed second-byte ranges exclude overlong forms, surrogates and values
// past U+10FFFF.
Decoded decode_one(const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint8_t lead = *p;
  std::size_t length = 4;
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead == 0xF0) {
    low = 0x90;
  } else if (lead == 0xF4) {
    high = 0x8F;
  } else if (lead < 0xF1 || lead > 0xF3) {
    return {0xFFFD, 1, false};  // a stray continuation byte or a byte that never leads
  }
  char32_t code_point = lead & (0x7F >> length);
  std::size_t i = 1;
  for (; i < length && p + i != end && p[i] >= low && p[i] <= high; ++i) {
    code_point = code_point << 6 | (p[i] & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {i == length ? code_point : 0xFFFD, i, i == length};
}

// Length of the ASCII run at `p`; eight bytes at a time, since paths are
// mostly ASCII.
std::size_t ascii_run(const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint8_t* q = p;
  for (std::uint64_t word; end - q >= 8; q += 8) {
    std::memcpy(&word, q, 8);
    if (word & 0x8080808080808080u) break;
  }
  while (q != end && *q < 0x80) ++q;
  return static_cast<std::size_t>(q - p);
}

// Shared by both UTF-16 conversions: false at the first unpaired surrogate
// unless `lossy`, which writes U+FFFD for it instead.
bool append_utf16(std::string& out, std::u16string_view text, bool lossy) {
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t code_point = next_code_point(text, i);
    if (is_surrogate(code_point)) {
      if (!lossy) return false;
      code_point = 0xFFFD;
    }
    append_utf8(out, code_point);
  }
  return true;
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 2);
  } else if (c < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | c >> 12),
                          static_cast<char>(0x80 | (c >> 6 & 0x3F)),
                          static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[] = {static_cast<char>(0xF0 | c >> 18),
                          static_cast<char>(0x80 | (c >> 12 & 0x3F)),
                          static_cast<char>(0x80 | (c >> 6 & 0x3F)),
                          static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 4);
  }
}

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p != end) {
    const std::size_t ascii = ascii_run(p, end);
    out.append(reinterpret_cast<const char*>(p), ascii);
    p += ascii;
    if (p == end) break;
    const Decoded step = decode_one(p, end);
    if (step.well_formed) {
      out.append(reinterpret_cast<const char*>(p), step.length);
    } else {
      out += REPLACEMENT;
    }
    p += step.length;
  }
  return out;
}

std::optional<std::u32string> decode_utf8_strict(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p != end) {
    if (*p < 0x80) {
      out += *p++;
      continue;
    }
    const Decoded step = decode_one(p, end);
    if (!step.well_formed) return std::nullopt;
    out += step.code_point;
    p += step.length;
  }
  return out;
}

bool is_well_formed_utf16(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (is_surrogate(next_code_point(text, i))) return false;
  return true;
}

char32_t next_code_point(std::string_view text, std::size_t& index) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data()) + index;
  if (*p < 0x80) {
    ++index;
    return *p;
  }
  const Decoded step = decode_one(p, reinterpret_cast<const std::uint8_t*>(text.data()) + text.size());
  index += step.length;
  return step.code_point;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  if (!append_utf16(out, text, false)) return std::nullopt;
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  std::string out;
  append_utf16(out, text, true);
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* const end = p + text.size();
  while (p != end) {
    if (*p < 0x80) {
      out += static_cast<char16_t>(*p++);
      continue;
    }
    const Decoded step = decode_one(p, end);
    p += step.length;
    if (step.code_point < 0x10000) {
      out += static_cast<char16_t>(step.code_point);
    } else {
      out += static_cast<char16_t>(0xD800 + ((step.code_point - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + (step.code_point & 0x3FF));
    }
  }
  return out;
}

std::optional<MisleadingEffect> misleading_effect(char32_t c) {
  if (c == 0x2028 || c == 0x2029) return MisleadingEffect::breaks_line;
  if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
    return MisleadingEffect::reorders_text;
  if (c == 0xFEFF) return MisleadingEffect::shows_nothing;
  return std::nullopt;
}

std::string code_point_name(char32_t c) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string digits;
  for (; c != 0 || digits.size() < 4; c >>= 4) digits.insert(digits.begin(), HEX[c & 0xF]);
  return "U+" + digits;
}

}  // namespace corvanta
