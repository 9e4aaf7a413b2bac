// The names of a StagedFolder's hidden folder, alike on every platform: the
// folder beside DIR, `.corvanta-extract.` and eight hexadecimal digits, and
// in it the mark its run holds locked and the tree that becomes DIR. A sweep
// takes only a folder of exactly this form for one of ours.
#pragma once

#include <string>
#include <string_view>

namespace corvanta::pack::platform::staging {

inline constexpr std::string_view PREFIX = ".corvanta-extract.";
inline constexpr std::string_view MARK = "owner.lock";
inline constexpr std::string_view TREE = "tree";

// The hidden folder's name for a random number.
std::string folder_name(unsigned random);

// Whether `name` is a hidden folder's name (lower-case digits only).
bool is_folder_name(std::string_view name);

}  // namespace corvanta::pack::platform::staging
