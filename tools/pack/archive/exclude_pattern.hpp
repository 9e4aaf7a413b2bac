// Patterns that leave files out of an archive (--exclude, --exclude-from):
// globs on a path relative to APP_DIR.
//
// - `/` and `\` both separate names; a path is matched name by name.
// - `*` matches any run of characters within one name, `?` one character,
//   `[abc]`, `[a-z]` one of a set, `[!abc]` (or `[^abc]`) one outside it; a
//   `]` right after `[` or `[!` is a member.
// - `**` as a whole name matches any number of folders: `**/x` an `x` at any
//   depth, `a/**/x` an `x` anywhere below `a`, `a/**` everything below `a`.
//   `**` within a name (`a**b`) is one `*`.
// - A pattern with no separator but a trailing one matches the name at any
//   depth (`*.pdb`, `.git/`); any other is anchored at APP_DIR (`docs/*.md`,
//   `/build`).
// - A trailing separator matches folders only.
// - Letters match in either case, as Windows compares names (one table,
//   Unicode's simple upper-case mapping).
// - A folder that matches is left out with all it holds.
//
// Refused: an empty pattern, one that names APP_DIR itself (`/`), one with a
// `.` or `..` name (no path relative to APP_DIR holds one), one that is not
// UTF-8, and a `[` without its `]`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::pack {

class ExcludePattern {
 public:
  // The pattern `text`, or nothing with `problem` worded.
  static std::optional<ExcludePattern> parse(std::string_view text, std::string& problem);

  // Whether the entry at `path` (its names from APP_DIR down, each folded
  // to upper case, as folded_key gives them) is left out.
  bool matches(const std::vector<std::u32string>& path, bool is_folder) const;

  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum Kind { literal, any_one, any_run, set } kind = literal;
    char32_t c = 0;                                     // literal
    std::vector<std::pair<char32_t, char32_t>> ranges;  // set
    bool negated = false;                               // set
  };
  struct Name {
    bool any_folders = false;  // `**`
    std::vector<Token> tokens;
  };
  bool name_matches(const Name& name, std::u32string_view text) const;

  std::string text_;
  std::vector<Name> names_;
  bool folders_only_ = false;
};

// Where a pattern came from, for messages ("--exclude", "FILE:3").
struct ExcludeRule {
  ExcludePattern pattern;
  std::string origin;
  bool warn_if_unused = false;  // given on the command line: a mistyped one is worth a word
};

// The patterns of an --exclude-from file's text: one a line, a line's
// trailing spaces, tabs and CR dropped; blank lines and lines starting with
// `#` are skipped, and a UTF-8 byte-order mark at the start. `name` is the
// file's name for the origins and the problem ("FILE:LINE: ...").
std::optional<std::vector<ExcludeRule>> exclude_rules_from(std::string_view text, const std::string& name,
                                                           std::string& problem);

}  // namespace corvanta::pack
