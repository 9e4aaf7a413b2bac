#include "embedded_archive.hpp"

#include <algorithm>
#include <string>

#include "archive_bytes.hpp"
#include "bin_reader.hpp"
#include "pack_error.hpp"
#include "pe_image.hpp"

namespace corvanta::pack {

namespace {

// The one section the launcher finds by `name` (it compares all eight bytes
// of the field, as PeSection names do), or nullptr; two are refused, as the
// launcher refuses them.
const PeSection* only_section(const PeHeaders& headers, const std::string& name) {
  const PeSection* found = nullptr;
  for (const PeSection& s : headers.sections) {
    if (s.name != name) continue;
    if (found) throw PackError("not a valid launcher: more than one " + name + " section");
    found = &s;
  }
  return found;
}

}  // namespace

ByteView archive_in_file(ByteView file) {
  if (!has_mz_mark(file)) {
    // A file that begins as an archive is read as one, and a damaged one
    // gets the launcher's own words; anything else is named for what it is not.
    if (std::string_view(reinterpret_cast<const char*>(file.data()), std::min(file.size(), ARCHIVE_TAG.size())) !=
        ARCHIVE_TAG)
      throw PackError("neither an archive nor a launcher: it begins neither with the archive tag \"" +
                      std::string(ARCHIVE_TAG) + "\" nor with the \"MZ\" of a Windows program");
    return file;
  }

  const PeHeaders headers = read_pe_headers(file);
  // Only a table laid out as the writer lays it out is read: in any other,
  // the bytes at a section's PointerToRawData may not be those the loader
  // maps at its address, and the launcher would run another archive than
  // the one read here.
  if (std::optional<std::string> problem = section_layout_problem(headers))
    throw PackError("not a launcher as corvanta-pack writes it: " + *problem);
  only_section(headers, FOLDER_NAME_SECTION_NAME);  // the launcher reads it by name too
  const PeSection* section = only_section(headers, ARCHIVE_SECTION_NAME);
  if (!section) throw PackError("not a launcher: a PE file without a .cvarch section");

  // What the launcher sees: the mapped bytes, no more than VirtualSize.
  const ByteView mapped = section_bytes(file, *section);
  if (std::optional<ByteView> archive = archive_in_section(mapped)) return *archive;
  if (mapped.size() < ARCHIVE_LENGTH_BYTES)
    throw PackError("not a valid launcher: the .cvarch section is too short for its length field");
  throw PackError("not a valid launcher: the archive length in .cvarch (" +
                  std::to_string(load_le(mapped, 0, ARCHIVE_LENGTH_BYTES)) + " bytes) exceeds the section (" +
                  std::to_string(mapped.size() - ARCHIVE_LENGTH_BYTES) + " bytes)");
}

}  // namespace corvanta::pack
