#include "windows_names.hpp"

#include <algorithm>
#include <atomic>

#include "archive_rules.hpp"

namespace corvanta::pack {

std::u32string folded_key(std::string_view text) {
  return fold_upper(decode_utf8_strict(text).value_or(std::u32string{}));
}

std::optional<std::string> windows_name_problem(std::string_view name) {
  if (!decode_utf8_strict(name)) return "name is not valid UTF-8";
  if (std::optional<PathProblem> problem = name_problem(name)) return describe(*problem);
  return std::nullopt;
}

std::optional<std::string> misleading_name_problem(std::string_view text) {
  for (char32_t c : decode_utf8_strict(text).value_or(std::u32string{})) {
    std::optional<MisleadingEffect> effect = misleading_effect(c);
    if (!effect) continue;
    switch (*effect) {
      case MisleadingEffect::breaks_line:
        return "it holds " + code_point_name(c) +
               ", a line break: wherever it is shown (a launcher's lines, a log), what follows it would show as a "
               "line of its own";
      case MisleadingEffect::reorders_text:
        return "it holds " + code_point_name(c) +
               ", a bidirectional control, which reorders the text around it wherever it is shown, so that "
               "it reads as another name";
      case MisleadingEffect::shows_nothing:
        return "it holds " + code_point_name(c) + ", which shows as nothing, so that it reads as another name";
    }
  }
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

// A long name's base and extension as Windows carries them into a short
// name, when it may get one: leading dots dropped, the extension after the
// last dot after them.
struct ShortSource {
  std::u32string base, extension;
};
std::optional<ShortSource> short_source(std::string_view long_name) {
  if (!needs_short_name(long_name)) return std::nullopt;
  std::optional<std::u32string> code_points = decode_utf8_strict(long_name);
  if (!code_points) return std::nullopt;
  std::u32string_view text = *code_points;
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  std::size_t dot = text.rfind('.');
  return ShortSource{short_name_characters(text.substr(0, dot)),
                     dot == std::u32string_view::npos ? std::u32string() : short_name_characters(text.substr(dot + 1))};
}

// A short-looking name split at its last '~'.
struct AliasParts {
  std::string_view prefix, number, extension;
};
AliasParts alias_parts(std::string_view alias) {
  ShortForm form = *as_short_form(alias);
  std::size_t tilde = form.base.rfind('~');
  return {form.base.substr(0, tilde), form.base.substr(tilde + 1), form.extension};
}

std::atomic<std::uint64_t> comparisons{0};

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
  comparisons.fetch_add(1, std::memory_order_relaxed);
  if (!looks_like_short_name(alias)) return false;
  std::optional<ShortSource> source = short_source(long_name);
  if (!source || folded_key(alias) == folded_key(long_name)) return false;
  const std::u32string& base = source->base;
  const std::u32string& extension = source->extension;

  AliasParts form = alias_parts(alias);
  if (form.extension.size() != std::min<std::size_t>(extension.size(), 3) ||
      !spells_start_of(extension, form.extension))
    return false;
  std::string_view prefix = form.prefix, number = form.number;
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

std::uint64_t short_name_comparisons() { return comparisons.load(std::memory_order_relaxed); }

namespace {

// The keys of ShortNameIndex, one for each way may_be_short_name_of lets a
// short name stand for a long one: a tag, the start of the long name's base
// the short name spells, '.', and the long name's first three extension
// characters. Tag 'c' is the base cut at six, '2' to '6' the shorter cut a
// "~N" of that many digits makes, 'h' the hashed form.
constexpr char32_t CUT_AT_SIX = U'c', HASHED = U'h';

std::u32string key_of(char32_t tag, std::u32string_view start, std::u32string_view extension) {
  std::u32string key(1, tag);
  (key += start) += U'.';
  return key += extension;
}

std::u32string upper_ascii(std::string_view text) {
  std::u32string out;
  for (char c : text) out += static_cast<char32_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

// The keys a long name is kept under: each short name it may have looks up
// one of them.
std::vector<std::u32string> long_name_keys(const ShortSource& source) {
  const std::u32string& base = source.base;
  const std::u32string extension = source.extension.substr(0, 3);
  std::vector<std::u32string> keys;
  const std::size_t cut_at_six = std::min<std::size_t>(base.size(), 6);
  if (cut_at_six > 0) keys.push_back(key_of(CUT_AT_SIX, base.substr(0, cut_at_six), extension));
  for (std::size_t digits = 2; digits <= 6; ++digits)
    if (std::size_t cut = std::min<std::size_t>(base.size(), 7 - digits); cut > 0 && cut != cut_at_six)
      keys.push_back(key_of(static_cast<char32_t>(U'0' + digits), base.substr(0, cut), extension));
  keys.push_back(key_of(HASHED, base.substr(0, std::min<std::size_t>(base.size(), 2)), extension));
  return keys;
}

// The keys a short-looking name looks up.
std::vector<std::u32string> short_name_keys(std::string_view alias) {
  AliasParts parts = alias_parts(alias);
  const std::u32string prefix = upper_ascii(parts.prefix), extension = upper_ascii(parts.extension);
  std::vector<std::u32string> keys{key_of(CUT_AT_SIX, prefix, extension)};
  if (parts.number.size() >= 2)
    keys.push_back(key_of(static_cast<char32_t>(U'0' + parts.number.size()), prefix, extension));
  if (prefix.size() >= 4 && is_hex_digits(parts.prefix.substr(prefix.size() - 4)))
    keys.push_back(key_of(HASHED, std::u32string_view(prefix).substr(0, prefix.size() - 4), extension));
  return keys;
}

// The positions of a key that hold a wildcard, as bits (a key has at most
// 11 characters).
std::uint32_t wild_positions(const std::u32string& key) {
  std::uint32_t wild = 0;
  for (std::size_t i = 0; i < key.size(); ++i)
    if (key[i] == WILDCARD) wild |= 1u << i;
  return wild;
}

std::u32string masked(std::u32string key, std::uint32_t wild) {
  for (std::size_t i = 0; i < key.size(); ++i)
    if (wild & (1u << i)) key[i] = WILDCARD;
  return key;
}

// Lowers `best` to the first of `ids` (numbers in the order added) for which
// `clashes` holds.
template <typename Clashes>
void take_first(const std::vector<std::size_t>& ids, std::optional<std::size_t>& best, Clashes clashes) {
  for (std::size_t id : ids) {
    if (best && id >= *best) return;
    if (clashes(id)) {
      best = id;
      return;
    }
  }
}

}  // namespace

void ShortNameIndex::add(std::string_view name) {
  const std::size_t id = names_.size();
  names_.emplace_back(name);
  if (std::optional<ShortSource> source = short_source(name))
    for (std::u32string& key : long_name_keys(*source)) {
      const std::uint32_t wild = wild_positions(key);
      long_names_[wild][std::move(key)].push_back(id);
    }
  if (looks_like_short_name(name))
    for (std::u32string& key : short_name_keys(name)) {
      for (auto& [wild, table] : short_names_) table[masked(key, wild)].push_back(id);
      short_keys_.emplace_back(std::move(key), id);
    }
}

std::optional<std::size_t> ShortNameIndex::first_long_name_for(std::string_view alias) const {
  std::optional<std::size_t> best;
  if (!looks_like_short_name(alias)) return best;
  // A long name's wildcard stands for any character: one look-up per set of
  // wildcard positions the long names have (with ASCII names, one).
  for (const std::u32string& key : short_name_keys(alias))
    for (const auto& [wild, table] : long_names_)
      if (auto found = table.find(masked(key, wild)); found != table.end())
        take_first(found->second, best, [&](std::size_t id) { return may_be_short_name_of(alias, names_[id]); });
  return best;
}

std::optional<std::size_t> ShortNameIndex::first_short_name_for(std::string_view long_name) {
  std::optional<std::size_t> best;
  std::optional<ShortSource> source = short_source(long_name);
  if (!source) return best;
  for (const std::u32string& key : long_name_keys(*source)) {
    // The short names' keys with this key's wildcards in place, made at the
    // first long name that has wildcards just there.
    const std::uint32_t wild = wild_positions(key);
    auto [table, fresh] = short_names_.try_emplace(wild);
    if (fresh)
      for (const auto& [short_key, id] : short_keys_) table->second[masked(short_key, wild)].push_back(id);
    if (auto found = table->second.find(key); found != table->second.end())
      take_first(found->second, best, [&](std::size_t id) { return may_be_short_name_of(names_[id], long_name); });
  }
  return best;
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
