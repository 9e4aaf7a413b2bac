#include "names.hpp"

#include <locale.h>
#include <wctype.h>

#include <array>

namespace corvanta::pack {

std::optional<std::u32string> decode_utf8_strict(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    unsigned char lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    if (extra == 0 || lead > 0xF4 || i + extra >= bytes.size()) return std::nullopt;
    char32_t cp = lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      cp = cp << 6 | (next & 0x3F);
    }
    static constexpr std::array<char32_t, 4> MIN_FOR_LENGTH = {0, 0x80, 0x800, 0x10000};
    if (cp < MIN_FOR_LENGTH[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

std::u32string fold_upper(std::u32string_view text) {
  // The host's C.UTF-8 locale carries Unicode's simple mappings; without it
  // only ASCII letters fold.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::u32string out(text);
  for (char32_t& c : out) {
    if (c >= 'a' && c <= 'z') {
      c -= 'a' - 'A';
    } else if (c >= 0x80 && c <= 0xFFFF && utf8) {
      char32_t upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
      if (upper <= 0xFFFF) c = upper;
    }
  }
  return out;
}

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// CON, PRN, AUX, NUL, COM1-9, LPT1-9 and COM/LPT with a superscript 1, 2 or
// 3. Windows maps them to devices whatever follows the first dot, and
// ignores spaces before that dot.
bool is_reserved_device_name(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL"})
    if (ascii_iequal(base, device)) return true;
  if (base.size() < 4 || !(ascii_iequal(base.substr(0, 3), "COM") || ascii_iequal(base.substr(0, 3), "LPT")))
    return false;
  std::string_view number = base.substr(3);
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\u00B9" ||
         number == "\u00B2" || number == "\u00B3";
}

}  // namespace

std::optional<std::string> windows_name_problem(std::string_view name) {
  if (name.empty()) return "empty name";
  if (!decode_utf8_strict(name)) return "name is not valid UTF-8";
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return "name holds a control character";
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos)
      return std::string("name holds the character '") + c + "', which Windows does not allow";
  }
  if (name.back() == '.' || name.back() == ' ') return "name ends in a dot or a space, which Windows drops";
  if (is_reserved_device_name(name)) return "name is reserved for a device on Windows";
  return std::nullopt;
}

std::optional<std::string> normalise_archive_path(std::string_view path) {
  std::string text(path);
  for (char& c : text)
    if (c == '/') c = '\\';
  std::string_view rest = text;
  if (rest.starts_with(".\\")) rest.remove_prefix(2);
  if (rest.empty() || rest.front() == '\\' || rest.find(':') != std::string_view::npos) return std::nullopt;
  std::string out = ".";
  while (true) {
    std::size_t end = rest.find('\\');
    std::string_view part = rest.substr(0, end);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    out += '\\';
    out += part;
    if (end == std::string_view::npos) return out;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace corvanta::pack
