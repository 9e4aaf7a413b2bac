#include "launcher_info.hpp"

#include "embedded_archive.hpp"
#include "launcher_format.hpp"
#include "pack_error.hpp"
#include "resource_section.hpp"
#include "text.hpp"

namespace corvanta::pack {

namespace {

// Takes little-endian units up to the first NUL and ignores what follows, such as padding: 41 00
// 62 00 00 00 gives "Ab". A single odd byte at the end is never read as half a unit.
std::string folder_name(ByteView section) {
  std::u16string units;
  for (std::size_t i = 0; i + 2 <= section.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(load_le(section, i, 2));
    if (unit == u'\0') return utf16_to_utf8_lossy(units);
    units += unit;
  }
  throw PackError("not a valid launcher: the .cvname section has no terminating NUL");
}

constexpr std::uint16_t WIN_CERT_TYPE_PKCS_SIGNED_DATA = 2;

}  // namespace

std::optional<ByteView> signed_data_in(ByteView file, const PeHeaders& headers) {
  const std::optional<ByteView> found = certificate_table(file, headers);
  if (!found) return std::nullopt;
  const ByteView table = *found;
  // WIN_CERTIFICATE: dwLength, wRevision, wCertificateType, then the data.
  if (table.size() < 8 || load_le(table, 0, 4) < 8 || load_le(table, 0, 4) > table.size())
    throw PackError("the signature cannot be read: the certificate table's first entry runs past the table");
  if (load_le(table, 6, 2) != WIN_CERT_TYPE_PKCS_SIGNED_DATA)
    throw PackError("the signature cannot be read: the certificate table's first entry is not PKCS#7 signed data");
  // dwLength counts its own 8-byte header: 0x208 gives 0x200 bytes of data. The test for at least
  // 8 above keeps the subtraction from wrapping.
  return table.subspan(8, load_le(table, 0, 4) - 8);
}

SignatureInfo read_signature(ByteView file, const PeHeaders& headers) {
  const std::optional<ByteView> signed_data = signed_data_in(file, headers);
  if (!signed_data) return {};
  return read_signed_data(*signed_data);
}

// Finds the attribute by searching the text, without parsing the XML.
std::optional<std::string> execution_level(ByteView manifest) {
  const std::string_view text(reinterpret_cast<const char*>(manifest.data()), manifest.size());
  const std::size_t element = text.find("requestedExecutionLevel");
  if (element == std::string_view::npos) return std::nullopt;
  const std::size_t end = text.find('>', element);
  // If no '>' follows, the tag is the rest of the manifest.
  const std::string_view tag = text.substr(element, end == std::string_view::npos ? end : end - element);
  for (std::size_t at = tag.find("level"); at != std::string_view::npos; at = tag.find("level", at + 5)) {
    // The match must follow white space, so a longer attribute name ending in "level" is passed
    // over. The tag starts with the element's name, whose own "Level" has a capital, so `at` is
    // never 0 here.
    if (tag[at - 1] != ' ' && tag[at - 1] != '\t' && tag[at - 1] != '\n' && tag[at - 1] != '\r') continue;
    std::size_t i = at + 5;
    while (i < tag.size() && (tag[i] == ' ' || tag[i] == '=')) ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) continue;
    const std::size_t close = tag.find(tag[i], i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    // i and close count from the start of the tag, so element is added to reach the same bytes in
    // the manifest.
    return decode_utf8_lossy(manifest.subspan(element + i + 1, close - i - 1));
  }
  return std::nullopt;
}

LauncherInfo read_launcher_info(ByteView file) {
  LauncherInfo info;
  info.archive = archive_in_file(file);  // every rule the readers hold a launcher to
  const PeHeaders headers = read_pe_headers(file);

  if (const PeSection* name = headers.section(FOLDER_NAME_SECTION_NAME)) {
    info.install_folder = folder_name(section_bytes(file, *name));
    info.default_install_folder = false;
  } else {
    info.install_folder = utf16_to_utf8_lossy(APP_FOLDER_NAME);
  }

  // The resource directory names the section the loader reads resources from.
  const DataDirectory resources =
      headers.directories.size() > RESOURCE_DIRECTORY ? headers.directories[RESOURCE_DIRECTORY] : DataDirectory{};
  // The section is matched by address, whatever its name. A directory of size 0 matches none, and
  // the version and execution level stay empty.
  for (const PeSection& s : headers.sections) {
    if (resources.size == 0 || resources.rva != s.virtual_address) continue;
    const ByteView section = section_bytes(file, s);
    if (std::optional<ByteView> block = find_resource(section, s.virtual_address, RT_VERSION, 1))
      info.version = read_version_block(*block);
    if (std::optional<ByteView> manifest = find_resource(section, s.virtual_address, RT_MANIFEST, 1))
      info.execution_level = execution_level(*manifest);
  }

  if (const PeSection* code = headers.section(".text")) {
    // section_bytes stops at VirtualSize when one is set, so file padding after the code does not
    // change the hash.
    info.code_md5 = md5_hex(section_bytes(file, *code));
    info.has_code = true;
  }
  info.signature = read_signature(file, headers);
  return info;
}

}  // namespace corvanta::pack
