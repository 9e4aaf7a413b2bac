#include "names.hpp"

#include <algorithm>

#include "archive_rules.hpp"

namespace corvanta::pack {
namespace {

struct UpperCase {
  char16_t code, upper;
};

#include "upper_case_table.inc"

// One table for both builds, so that they order and compare names alike.
// Unicode's simple upper-case mapping is the one glibc's C.UTF-8 locale
// gave the Linux build, so Linux archives stay byte-identical to what
// earlier releases wrote (their archives and cache entries stay valid). It
// maps more than Wine's LCMapStringEx (µ, ı, ſ, ς and 23 more), which can
// only make more names count as one: no pair Windows may hold as one is
// missed. Refusing a pair Windows keeps apart costs a rename; missing one
// costs a file overwritten on the user's disk. The up-case table NTFS writes
// at format time could not be compared with it here.
char32_t upper_case(char32_t c) {
  if (c > 0xFFFF) return c;  // NTFS up-cases UTF-16 units: beyond the BMP case is kept
  auto by_code = [](const UpperCase& entry, char32_t code) { return entry.code < code; };
  const UpperCase* found = std::lower_bound(std::begin(UPPER_CASE), std::end(UPPER_CASE), c, by_code);
  return found != std::end(UPPER_CASE) && found->code == c ? found->upper : c;
}

}  // namespace

std::u32string fold_upper(std::u32string_view text) {
  std::u32string out(text);
  for (char32_t& c : out) c = upper_case(c);
  return out;
}

std::u32string folded_key(std::string_view text) {
  return fold_upper(decode_utf8_strict(text).value_or(std::u32string{}));
}

std::optional<std::string> windows_name_problem(std::string_view name) {
  if (!decode_utf8_strict(name)) return "name is not valid UTF-8";
  if (std::optional<PathProblem> problem = name_problem(name)) return describe(*problem);
  return std::nullopt;
}

namespace {

// The characters of an 8.3 name besides letters and digits.
bool is_short_name_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("$%'-_@~`!(){}^#&").find(c) != std::string_view::npos;
}

struct ShortForm {
  std::string_view base, extension;
};

// `name` split as an 8.3 name (base of 1 to 8 characters, an optional
// extension of 1 to 3), or nothing when it is not one.
std::optional<ShortForm> as_short_form(std::string_view name) {
  std::size_t dot = name.find('.');
  ShortForm form{name.substr(0, dot),
                 dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1)};
  if (form.base.empty() || form.base.size() > 8 || form.extension.size() > 3) return std::nullopt;
  if (dot != std::string_view::npos && form.extension.empty()) return std::nullopt;
  for (std::string_view part : {form.base, form.extension})
    for (char c : part)
      if (!is_short_name_character(c)) return std::nullopt;
  return form;
}

// Whether Windows may make a short name for `name`. A name in lower or mixed
// case that otherwise fits 8.3 counts as needing one: whether a volume keeps
// one for it is not certain, and a refusal too many is the safe side.
bool needs_short_name(std::string_view name) {
  std::optional<ShortForm> form = as_short_form(name);
  return !form || name.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string_view::npos;
}

// A long name's characters as Windows carries them into a short name: upper
// case, spaces and dots dropped, other characters 8.3 lacks as '_'. A
// character beyond ASCII goes through the OEM code page, which is not known
// here, so it stands for any character (WILDCARD).
constexpr char32_t WILDCARD = 0;
std::u32string short_name_characters(std::u32string_view text) {
  std::u32string out;
  for (char32_t c : text) {
    if (c == ' ' || c == '.') continue;
    if (c >= 0x80) {
      out += WILDCARD;
    } else {
      char ascii = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      out += is_short_name_character(ascii) ? static_cast<char32_t>(ascii) : U'_';
    }
  }
  return out;
}

// True when `text` (ASCII) spells the first text.size() characters of `from`.
bool spells_start_of(std::u32string_view from, std::string_view text) {
  if (text.size() > from.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char upper = text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 'a' + 'A') : text[i];
    if (from[i] != WILDCARD && from[i] != static_cast<char32_t>(upper)) return false;
  }
  return true;
}

bool is_hex_digits(std::string_view text) {
  return text.find_first_not_of("0123456789ABCDEFabcdef") == std::string_view::npos;
}

}  // namespace

bool looks_like_short_name(std::string_view name) {
  std::optional<ShortForm> form = as_short_form(name);
  if (!form) return false;
  std::size_t tilde = form->base.rfind('~');
  if (tilde == std::string_view::npos || tilde == 0 || tilde + 1 == form->base.size()) return false;
  std::string_view number = form->base.substr(tilde + 1);
  return number.find_first_not_of("0123456789") == std::string_view::npos && number[0] != '0';
}

bool may_be_short_name_of(std::string_view alias, std::string_view long_name) {
  if (!looks_like_short_name(alias) || !needs_short_name(long_name)) return false;
  if (folded_key(alias) == folded_key(long_name)) return false;
  std::optional<std::u32string> code_points = decode_utf8_strict(long_name);
  if (!code_points) return false;
  // Leading dots are dropped; the extension follows the last dot after them.
  std::u32string_view text = *code_points;
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  std::size_t dot = text.rfind('.');
  std::u32string base = short_name_characters(text.substr(0, dot));
  std::u32string extension =
      dot == std::u32string_view::npos ? std::u32string() : short_name_characters(text.substr(dot + 1));

  ShortForm form = *as_short_form(alias);
  if (form.extension.size() != std::min<std::size_t>(extension.size(), 3) ||
      !spells_start_of(extension, form.extension))
    return false;
  std::size_t tilde = form.base.rfind('~');
  std::string_view prefix = form.base.substr(0, tilde), number = form.base.substr(tilde + 1);
  // The base is cut to six characters, or shorter where "~N" has more digits.
  std::size_t cut_at_six = std::min<std::size_t>(base.size(), 6);
  std::size_t cut_for_number = std::min<std::size_t>(base.size(), 7 - number.size());
  if ((prefix.size() == cut_at_six || prefix.size() == cut_for_number) && spells_start_of(base, prefix))
    return true;
  // The hashed form: up to two characters of the base and four hex digits.
  std::size_t kept = std::min<std::size_t>(base.size(), 2);
  return prefix.size() == kept + 4 && spells_start_of(base, prefix.substr(0, kept)) &&
         is_hex_digits(prefix.substr(kept));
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
