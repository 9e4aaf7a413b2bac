/*
 * Joins, splits and prefixes paths purely as text, with no system call. Both joins share one
 * separator test, and both splits cut at the last separator of either kind. The prefixing step
 * returns already prefixed paths unchanged, so applying it twice is harmless.
 */
#include "windows_path.hpp"

#include "text.hpp"

namespace corvanta {
namespace {

constexpr std::u16string_view SEPARATORS = u"\\/";
constexpr std::u16string_view EXTENDED_PREFIX = u"\\\\?\\";

bool needs_separator(std::u16string_view folder) {
  // An empty folder gets no separator, so the join stays relative instead of becoming rooted.
  return !folder.empty() && folder.back() != u'\\' && folder.back() != u'/';
}

}  // namespace

std::u16string join_path(std::u16string_view folder, std::u16string_view relative) {
  std::u16string joined;
  joined.reserve(folder.size() + 1 + relative.size());
  joined += folder;
  if (needs_separator(folder)) joined += u'\\';
  joined += relative;
  return joined;
}

std::string join_path_text(std::u16string_view folder, std::string_view relative) {
  // Equal to converting the joined UTF-16 text: a lone surrogate at the
  // folder's end gets a separator after it, so nothing pairs across the join.
  std::string text = utf16_to_utf8_lossy(folder);
  if (needs_separator(folder)) text += '\\';
  text += relative;
  return text;
}

std::u16string parent_folder(std::u16string_view path) {
  std::size_t cut = path.find_last_of(SEPARATORS);
  if (cut == std::u16string_view::npos) return {};
  std::u16string_view parent = path.substr(0, cut);
  // "C:\a\.\x.dll" is cut to "C:\a\." and then "C:\a"; a bare "." has no separator before it and
  // stays.
  if (parent.ends_with(u"\\.") || parent.ends_with(u"/.")) parent.remove_suffix(2);
  return std::u16string(parent);
}

std::optional<std::u16string> final_component(std::u16string_view path) {
  std::size_t cut = path.find_last_of(SEPARATORS);
  std::u16string_view name = cut == std::u16string_view::npos ? path : path.substr(cut + 1);
  if (name.empty()) return std::nullopt;
  return std::u16string(name);
}

bool is_extended_path(std::u16string_view path) { return path.starts_with(EXTENDED_PREFIX); }

std::u16string extended_form(std::u16string_view full_path) {
  // Device paths also begin with two backslashes, so they must leave before the UNC test below.
  if (is_extended_path(full_path) || full_path.starts_with(u"\\\\.\\")) return std::u16string(full_path);
  std::u16string extended(EXTENDED_PREFIX);
  if (full_path.starts_with(u"\\\\")) {
    extended += u"UNC\\";
    // Drops the leading "\\", since the prefix already ends in a backslash.
    full_path.remove_prefix(2);
  }
  extended += full_path;
  return extended;
}

}  // namespace corvanta
