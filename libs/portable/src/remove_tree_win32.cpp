// TEMPORARY: the tree removal is being written; this only lets the launcher link.
#include "remove_tree.hpp"

namespace corvanta {
std::uint32_t remove_tree(const std::u16string&) { return 1; }
}  // namespace corvanta
