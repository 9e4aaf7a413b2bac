#include "exclude_pattern.hpp"

#include "escape.hpp"
#include "text.hpp"
#include "windows_names.hpp"

namespace corvanta::pack {

namespace {

char32_t fold(char32_t c) { return fold_upper(std::u32string_view(&c, 1))[0]; }

bool is_separator(char32_t c) { return c == U'/' || c == U'\\'; }

}  // namespace

std::optional<ExcludePattern> ExcludePattern::parse(std::string_view text, std::string& problem) {
  std::optional<std::u32string> decoded = decode_utf8_strict(text);
  if (text.empty()) {
    problem = "an empty pattern leaves nothing out";
    return std::nullopt;
  }
  if (!decoded) {
    problem = "is not UTF-8 text (names in the archive are UTF-8)";
    return std::nullopt;
  }
  ExcludePattern pattern;
  pattern.text_ = std::string(text);
  const std::u32string& chars = *decoded;
  // Anchored at APP_DIR when a separator stands anywhere but at the end.
  const std::size_t last_name_char = chars.find_last_not_of(U"/\\");
  const bool anchored =
      last_name_char != std::u32string::npos && chars.find_first_of(U"/\\") < last_name_char;
  std::size_t i = 0;
  while (i < chars.size()) {
    if (is_separator(chars[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < chars.size() && !is_separator(chars[end])) ++end;
    const std::u32string_view name(chars.data() + i, end - i);
    if (name == U"." || name == U"..") {
      problem = "a '.' or '..' name never stands in a path relative to APP_DIR";
      return std::nullopt;
    }
    Name parsed;
    if (name == U"**") {
      parsed.any_folders = true;
    } else {
      for (std::size_t k = 0; k < name.size(); ++k) {
        Token token;
        const char32_t c = name[k];
        if (c == U'*') {
          token.kind = Token::any_run;
          while (k + 1 < name.size() && name[k + 1] == U'*') ++k;
        } else if (c == U'?') {
          token.kind = Token::any_one;
        } else if (c == U'[') {
          std::size_t j = k + 1;
          token.kind = Token::set;
          if (j < name.size() && (name[j] == U'!' || name[j] == U'^')) token.negated = true, ++j;
          const std::size_t first = j;
          for (; j < name.size() && (name[j] != U']' || j == first); ++j) {
            char32_t low = name[j], high = name[j];
            if (j + 2 < name.size() && name[j + 1] == U'-' && name[j + 2] != U']') high = name[j += 2];
            token.ranges.push_back({fold(low), fold(high)});
          }
          if (j >= name.size()) {
            problem = "'[' has no closing ']' within its name";
            return std::nullopt;
          }
          k = j;
        } else {
          token.c = fold(c);
        }
        parsed.tokens.push_back(std::move(token));
      }
    }
    pattern.names_.push_back(std::move(parsed));
    i = end;
  }
  if (pattern.names_.empty()) {
    problem = "names APP_DIR itself, which cannot be left out";
    return std::nullopt;
  }
  pattern.folders_only_ = is_separator(chars.back());
  // A single name matches at any depth: as if it began with `**/`.
  if (!anchored) pattern.names_.insert(pattern.names_.begin(), Name{true, {}});
  return pattern;
}

bool ExcludePattern::name_matches(const Name& name, std::u32string_view text) const {
  auto one = [](const Token& token, char32_t c) {
    switch (token.kind) {
      case Token::literal: return token.c == c;
      case Token::any_one: return true;
      case Token::set: {
        bool in = false;
        for (auto [low, high] : token.ranges) in = in || (low <= c && c <= high);
        return in != token.negated;
      }
      default: return false;
    }
  };
  // The usual walk with one `*` to go back to: at most tokens x characters.
  const std::vector<Token>& tokens = name.tokens;
  std::size_t t = 0, s = 0, star = SIZE_MAX, star_s = 0;
  while (s < text.size()) {
    if (t < tokens.size() && tokens[t].kind == Token::any_run) {
      star = t++;
      star_s = s;
    } else if (t < tokens.size() && one(tokens[t], text[s])) {
      ++t, ++s;
    } else if (star != SIZE_MAX) {
      t = star + 1;
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == Token::any_run) ++t;
  return t == tokens.size();
}

bool ExcludePattern::matches(const std::vector<std::u32string>& path, bool is_folder) const {
  if (folders_only_ && !is_folder) return false;
  const std::size_t names = names_.size(), depth = path.size();
  // tail[i][j]: names_[i..] match path[j..]. A trailing `**` needs at least
  // one name (`a/**` is what `a` holds, not `a`).
  std::vector<char> tail((names + 1) * (depth + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> char& { return tail[i * (depth + 1) + j]; };
  at(names, depth) = 1;
  for (std::size_t i = names; i-- > 0;)
    for (std::size_t j = depth + 1; j-- > 0;) {
      const Name& name = names_[i];
      if (name.any_folders) {
        const bool last = i + 1 == names;
        at(i, j) = last ? j < depth : (at(i + 1, j) || (j < depth && at(i, j + 1)));
      } else {
        at(i, j) = j < depth && name_matches(name, path[j]) && at(i + 1, j + 1);
      }
    }
  return at(0, 0);
}

std::optional<std::vector<ExcludeRule>> exclude_rules_from(std::string_view text, const std::string& name,
                                                           std::string& problem) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<ExcludeRule> rules;
  for (std::size_t line = 1; !text.empty(); ++line) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view pattern = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    while (!pattern.empty() && (pattern.back() == ' ' || pattern.back() == '\t' || pattern.back() == '\r'))
      pattern.remove_suffix(1);
    if (pattern.empty() || pattern.starts_with('#')) continue;
    const std::string origin = name + ":" + std::to_string(line);
    std::string why;
    std::optional<ExcludePattern> parsed = ExcludePattern::parse(pattern, why);
    if (!parsed) {
      problem = origin + ": " + escape_quoted(pattern) + ": " + why;
      return std::nullopt;
    }
    rules.push_back({std::move(*parsed), origin, false});
  }
  return rules;
}

}  // namespace corvanta::pack
