// The launcher's own sections, read from its image in memory: the loader has
// mapped every section at ImageBase + VirtualAddress, and the headers with
// them, so nothing here opens or reads a file.
#include <cstring>

#include "archive_bytes.hpp"
#include "archive_rules.hpp"
#include "fatal.hpp"
#include "install_dir.hpp"
#include "launcher_format.hpp"
#include "text.hpp"
#include "win32.hpp"

// The linker's symbol for the first byte of the image: its DOS header.
extern "C" const IMAGE_DOS_HEADER __ImageBase;

namespace corvanta {

namespace {

const std::uint8_t* image_base() { return reinterpret_cast<const std::uint8_t*>(&__ImageBase); }

// The mapped bytes of the one section called `name`, or an empty view with
// `found` false. Two sections of that name are fatal: which one is meant?
ByteView section_named(const char* name, bool& found) {
  const std::uint8_t* base = image_base();
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + __ImageBase.e_lfanew);
  const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
  char wanted[IMAGE_SIZEOF_SHORT_NAME] = {};  // names are NUL-padded to 8 bytes
  std::memcpy(wanted, name, std::strlen(name));
  ByteView bytes;
  found = false;
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
    const IMAGE_SECTION_HEADER& section = sections[i];
    if (std::memcmp(section.Name, wanted, sizeof wanted) != 0) continue;
    if (found) fatal_here(INVALID_ARCHIVE_TEXT);
    found = true;
    // VirtualSize is what is mapped; a linker that leaves it 0 means the raw size.
    DWORD size = section.Misc.VirtualSize ? section.Misc.VirtualSize : section.SizeOfRawData;
    bytes = {base + section.VirtualAddress, size};
  }
  return bytes;
}

}  // namespace

ByteView archive_bytes() {
  bool found = false;
  ByteView section = section_named(ARCHIVE_SECTION_NAME, found);
  // Only the mapped bytes after the length field can hold the archive.
  std::optional<ByteView> archive = archive_in_section(section);
  if (!found || !archive) fatal_here(INVALID_ARCHIVE_TEXT);
  return *archive;
}

std::u16string_view install_folder_name() {
  bool found = false;
  ByteView section = section_named(FOLDER_NAME_SECTION_NAME, found);
  if (!found) return APP_FOLDER_NAME;
  // The units up to the first NUL; the section is at least 2-aligned, being
  // page-aligned in the image.
  const auto* units = reinterpret_cast<const char16_t*>(section.data());
  std::size_t count = section.size() / 2, length = 0;
  while (length < count && units[length] != u'\0') ++length;
  std::u16string_view name(units, length);
  // The packer checked the name by the same rules; this guards against a
  // damaged or edited file, where "..", a separator, a device or a folder
  // Windows shares would move the folder that --silent-install removes.
  std::optional<std::string> text = utf16_to_utf8(name);
  if (length == count || !text || install_folder_problem(*text)) fatal_here(INVALID_ARCHIVE_TEXT);
  return name;
}

}  // namespace corvanta
