#include "launcher_image.hpp"

#include <algorithm>
#include <charconv>

#include "archive_bytes.hpp"
#include "archive_rules.hpp"
#include "byte_order.hpp"
#include "pack_error.hpp"
#include "text.hpp"

namespace corvanta::pack {

namespace {

constexpr const char* RESOURCE_SECTION_NAME = ".rsrc";
constexpr std::uint16_t SUBSYSTEM_WINDOWS_GUI = 2;

// `stub` when it is the launcher stub: a windowless program that carries the
// stub's mark and none of the sections a launcher adds. Anything else would
// make launchers that fail under the loader or at the first start, each in
// its own way.
ByteView checked_stub(ByteView stub) {
  // Parsing comes first, so a file that is no x86-64 PE32+ image is refused by read_pe_headers
  // with its own message before any stub test runs.
  const PeHeaders headers = read_pe_headers(stub);
  auto refuse = [](const std::string& why) { throw PackError("not a launcher stub: " + why); };
  if (headers.file_characteristics & COFF_DLL) refuse("it is a DLL (IMAGE_FILE_DLL), not a program");
  if (headers.subsystem != SUBSYSTEM_WINDOWS_GUI)
    refuse("its subsystem is " + std::to_string(headers.subsystem) + ", not 2 (Windows GUI) as the stub's");
  for (auto [name, what] : {std::pair{ARCHIVE_SECTION_NAME, "an archive"},
                            std::pair{FOLDER_NAME_SECTION_NAME, "an install folder name"}})
    if (headers.section(name))
      refuse("it already carries " + std::string(what) + " (a " + name +
             " section), so it is a launcher or a damaged stub");
  if (headers.section(RESOURCE_SECTION_NAME))
    refuse("it already carries resources (a .rsrc section), so it is a launcher or a damaged stub");
  const PeSection* mark = headers.section(STUB_MARK_SECTION_NAME);
  const ByteView expected(reinterpret_cast<const std::uint8_t*>(STUB_MARK), sizeof STUB_MARK);
  const ByteView found = mark ? section_bytes(stub, *mark) : ByteView();
  // A missing mark section gives an empty view, which the length test refuses before std::equal
  // could read past it. Only the start of the section is compared, so padding after the mark does
  // no harm.
  if (found.size() < expected.size() || !std::equal(expected.begin(), expected.end(), found.begin()))
    refuse(std::string("it lacks the mark of corvanta-stub.exe (a ") + STUB_MARK_SECTION_NAME +
           " section holding \"" + STUB_MARK + "\"); give the stub built with this corvanta-pack");
  return stub;
}

}  // namespace

std::vector<Resource> launcher_resources(const LauncherContent& content) {
  std::vector<Resource> out = icon_resources(content.icon, 1, 1);
  out.push_back({RT_VERSION, 1, LANGUAGE_EN_US, version_block(content.version, content.strings)});
  // CREATEPROCESS_MANIFEST_RESOURCE_ID: the manifest the loader reads.
  out.push_back({RT_MANIFEST, 1, LANGUAGE_EN_US, {content.manifest.begin(), content.manifest.end()}});
  return out;
}

LauncherImage::LauncherImage(ByteView stub, ByteView archive, const LauncherContent& content)
    : writer_(checked_stub(stub)) {
  const PeHeaders& stub_headers = writer_.headers();
  if (stub_headers.directories[RESOURCE_DIRECTORY].size != 0)
    throw PackError("the stub already carries resources: use a stub linked without any");

  // The resources are laid out for the address their section will have.
  const std::uint32_t resource_rva = writer_.place(1).virtual_address;
  resources_ = resource_section(launcher_resources(content), resource_rva);
  if (writer_.add_section(RESOURCE_SECTION_NAME, {resources_}) != resource_rva)
    throw PackError("the resource section moved while it was placed");  // a bug, never the user's input
  writer_.set_directory(RESOURCE_DIRECTORY, resource_rva, static_cast<std::uint32_t>(resources_.size()));

  if (!content.install_folder.empty()) {
    for (char16_t unit : content.install_folder) append_le(folder_name_, unit, 2);
    folder_name_.insert(folder_name_.end(), {0, 0});  // the terminating NUL unit
    writer_.add_section(FOLDER_NAME_SECTION_NAME, {folder_name_});
  }

  // Last, so the small sections above sit together and the archive ends the file.
  store_le(length_field_, 0, archive.size(), ARCHIVE_LENGTH_BYTES);
  try {
    writer_.place(sizeof length_field_ + archive.size());
  } catch (const PackError& error) {
    throw PackError("the archive (" + std::to_string(archive.size()) +
                    " bytes) is too large for a launcher: " + error.what());
  }
  writer_.add_section(ARCHIVE_SECTION_NAME, {ByteView(length_field_), archive});

  if (content.time_stamp) {
    time_stamp_ = *content.time_stamp;
  } else {
    // A fingerprint, not a date; 31 bits, so no tool reads it as a negative time.
    std::array<std::uint8_t, 16> digest = writer_.content_digest();
    time_stamp_ = static_cast<std::uint32_t>(load_le(digest, 0, 4)) & 0x7FFFFFFF;
  }
  writer_.set_time_stamp(time_stamp_);
  pieces_ = writer_.finish();
  size_ = writer_.size();
}

std::uint32_t time_stamp_from_epoch(std::string_view text) {
  std::uint64_t seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The end test refuses "12x", and a sign or leading space already fails in from_chars.
  // 4294967296 parses into the 64-bit variable and is caught by the range test.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || seconds > UINT32_MAX)
    throw PackError("SOURCE_DATE_EPOCH=" + std::string(text) +
                    ": the PE time stamp takes a whole number of seconds from 0 to 4294967295");
  return static_cast<std::uint32_t>(seconds);
}

std::u16string install_folder_units(std::string_view name) {
  const std::string shown = "--install-folder \"" + std::string(name) + "\"";
  // Tested first, so the folder rules and the conversion below work on well-formed UTF-8.
  if (!decode_utf8_strict(name)) throw PackError(shown + ": not a folder name Windows can hold: name is not valid UTF-8");
  if (std::optional<PathProblem> problem = install_folder_problem(name)) {
    if (problem->fault == PathFault::shared_folder)
      throw PackError(shown + ": " + describe(*problem) + "; choose a folder name of the application's own");
    throw PackError(shown + ": not a folder name Windows can hold: " + describe(*problem));
  }
  return utf8_to_utf16(name);
}

}  // namespace corvanta::pack
