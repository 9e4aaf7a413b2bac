// TEMPORARY: extraction is being written; this only lets the launcher link.
#include "bin_reader.hpp"

namespace corvanta {
void extract_entry(const std::u16string&, const FileEntry&) {}
}  // namespace corvanta
