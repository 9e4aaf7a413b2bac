// What a file name must be to travel in the archive and land on Windows, the
// letter-case rules that order and compare names, and the 8.3 short names
// that can make two names one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "letter_case.hpp"
#include "text.hpp"

namespace corvanta::pack {

// `text` (well-formed UTF-8) folded to upper case (fold_upper, from the one
// table of letter_case.hpp), the key under which Windows holds two names as
// one.
std::u32string folded_key(std::string_view text);

// Why Windows or a launcher cannot take `name` as a file or folder name, or
// nothing when they can: ill-formed UTF-8, then the launcher's rules for one
// name (archive_rules: a forbidden or control character, U+FFFD, a trailing
// dot or space, a device name, more than 255 UTF-16 units).
std::optional<std::string> windows_name_problem(std::string_view name);

// Why `text` (a name, an archive path or a launch path) would read as other
// text wherever it is shown, or nothing: it holds a character that forges
// or hides lines (misleading_effect in text.hpp: a line or paragraph
// separator, a bidirectional control, U+FEFF). Windows stores such names and
// a launcher installs them, but its lines, listings and logs would show a
// forged line or a name that reads as another, so the packer writes none.
std::optional<std::string> misleading_name_problem(std::string_view text);

// True when `name` has the form of a short name Windows makes for a long
// one: a base of up to 8 characters ending in "~" and digits, and an
// extension of up to 3 (`LONGNA~1.TXT`, `PROGRA~2`).
bool looks_like_short_name(std::string_view name);

// True when Windows, on a volume that keeps 8.3 names, may give `long_name`
// the short name `alias` (which looks_like_short_name): `long_name` needs a
// short name, and `alias` is made of its first characters and its
// extension's. Any "~N" counts, since N depends on the folder's other names;
// so does the hashed form Windows turns to after a few (`LO1A2B~1.TXT`).
// A file written under one of the two names then overwrites the other.
bool may_be_short_name_of(std::string_view alias, std::string_view long_name);

// How many times may_be_short_name_of has run in this process: the work the
// short-name checks do, for tests and benchmarks to count.
std::uint64_t short_name_comparisons();

// The names of one folder, indexed so that a name is compared only with the
// names that could be its long name or its short name: a short name fixes
// the start of the long name's base (after "~", or before the hashed form's
// hex digits) and its extension's first three characters, so the long names
// are kept under those keys and a short name looks up only its own. The
// verdicts are those of may_be_short_name_of on every pair; the work grows
// with the number of names, not with its square.
class ShortNameIndex {
 public:
  // Adds the folder's next name; names are numbered from 0 as added.
  void add(std::string_view name);
  const std::string& name(std::size_t id) const { return names_[id]; }

  // The first name added that `alias` may be the short name of.
  std::optional<std::size_t> first_long_name_for(std::string_view alias) const;
  // The first name added that may be the short name of `long_name`.
  std::optional<std::size_t> first_short_name_for(std::string_view long_name);

 private:
  // A key and the positions in it where a long name has a character beyond
  // ASCII, which matches any character of a short name.
  struct Key {
    std::u32string text;
    std::uint32_t wild = 0;
  };
  using Table = std::unordered_map<std::u32string, std::vector<std::size_t>>;

  std::vector<std::string> names_;
  // Long names' keys, wildcards in place, by the positions of the wildcards.
  std::map<std::uint32_t, Table> long_names_;
  // Short-looking names' keys, then the same keys with each set of positions
  // a long name's query has wildcards at, built at that first query.
  std::vector<std::pair<std::u32string, std::size_t>> short_keys_;
  std::map<std::uint32_t, Table> short_names_;
};

// `.\a\b` from `.\a\b`, `./a/b`, `a/b` or `a\b`; nothing for an empty,
// absolute or `.`/`..`-containing path.
std::optional<std::string> normalise_archive_path(std::string_view path);

}  // namespace corvanta::pack
