// A launcher made from a stub: resources found through the data directory,
// the archive where list and verify look, the install folder's name, the
// time stamp, and the checks on SOURCE_DATE_EPOCH and --install-folder.
#include <gtest/gtest.h>

#include <functional>

#include "launcher_defaults.hpp"
#include "embedded_archive.hpp"
#include "launcher_image.hpp"
#include "pack_error.hpp"
#include "pe_test_image.hpp"

namespace corvanta::pack::test {
namespace {

// Sets only the icon, strings and manifest. install_folder and time_stamp keep their defaults,
// which is why a launcher made from this has no .cvname section and a derived time stamp; tests
// that need either set it on their copy.
LauncherContent default_content() {
  LauncherContent content;
  content.icon = read_icon_file(default_icon(), "the built-in icon");
  content.strings = {"", "Corvanta launcher", "", "app.exe", "Corvanta"};
  content.manifest = launcher_manifest();
  return content;
}

// Joins the pieces into the bytes of the whole file and checks on every launcher built here that
// size() agrees with what pieces() really adds up to.
Bytes launcher(const Bytes& stub, const Bytes& archive, const LauncherContent& content) {
  LauncherImage image(stub, archive, content);
  Bytes bytes = joined(image.pieces());
  EXPECT_EQ(bytes.size(), image.size());
  return bytes;
}

TEST(LauncherImage, CarriesResourcesAndArchiveWhereReadersLook) {
  const Bytes stub = stub_image(), archive = random_bytes(20'000, 7);
  const LauncherContent content = default_content();
  const Bytes image = launcher(stub, archive, content);

  const std::vector<ReadSection> sections = sections_of(image);
  // Fatal on a mismatch, because the lines below index sections 4 and 5 directly.
  ASSERT_EQ(sections.size(), 6u);
  EXPECT_EQ(sections[4].name, ".rsrc");
  EXPECT_EQ(sections[5].name, ".cvarch");  // last: the archive ends the file
  // Nothing may follow the archive section's raw data, not even padding that the section table
  // doesn't account for.
  EXPECT_EQ(sections[5].raw_offset + sections[5].raw_size, image.size());

  const PeHeaders headers = read_pe_headers(image);
  EXPECT_EQ(headers.directories[RESOURCE_DIRECTORY].rva, sections[4].rva);
  // The directory gives the exact length of the resources, so it is compared with the virtual size
  // and not with the raw size, which is rounded up to the file alignment.
  EXPECT_EQ(headers.directories[RESOURCE_DIRECTORY].size, sections[4].virtual_size);
  // Recomputed over the finished bytes. The function needs the field's position because a PE
  // checksum is calculated as if the field itself were zero.
  EXPECT_EQ(headers.checksum, reference_checksum(image, STUB_CHECKSUM_AT));
  // Compared whole, length included, so a view that took in the section's padding would fail as
  // well as one that started at the wrong place.
  ByteView found = archive_in_file(image);
  EXPECT_EQ(Bytes(found.begin(), found.end()), archive);

  // The section is the one the resource builder laid out for that address.
  const Bytes rsrc(image.begin() + sections[4].raw_offset,
                   image.begin() + sections[4].raw_offset + sections[4].virtual_size);
  // Resource data entries hold addresses relative to the image, not to the section, so the
  // expected bytes depend on where the section landed and must be built with the same rva.
  EXPECT_EQ(rsrc, resource_section(launcher_resources(content), sections[4].rva));
  const std::size_t manifest_entry = 0x180;  // the sixth data entry, as in a linked launcher
  // A data entry starts with the four-byte rva of its data, followed by the four-byte size read
  // from manifest_entry + 4. Subtracting the section's rva turns the first into an index into
  // rsrc.
  const std::size_t manifest_at = get_le(rsrc, manifest_entry, 4) - sections[4].rva;
  const ByteView manifest = launcher_manifest();
  EXPECT_EQ(get_le(rsrc, manifest_entry + 4, 4), manifest.size());
  EXPECT_TRUE(std::equal(manifest.begin(), manifest.end(), rsrc.begin() + manifest_at));
}

TEST(LauncherImage, InstallFolderNameInItsOwnSection) {
  LauncherContent content = default_content();
  content.install_folder = u"Vendor \u00C4pp";
  const Bytes image = launcher(stub_image(), random_bytes(100, 1), content);
  const std::vector<ReadSection> sections = sections_of(image);
  // One more than the six of a launcher without a folder name; the archive must still come last,
  // at index 6.
  ASSERT_EQ(sections.size(), 7u);
  const ReadSection& name = section_of(sections, ".cvname");
  EXPECT_EQ(sections[6].name, ".cvarch");
  // UTF-16 little-endian with a closing zero unit: ten characters and the terminator make 22
  // bytes. U+00C4 shows that a character outside ASCII becomes one unit and not its two UTF-8
  // bytes.
  const Bytes expected = {'V', 0,   'e', 0,    'n', 0,   'd', 0,   'o', 0, 'r',
                          0,   ' ', 0,   0xC4, 0,   'p', 0,   'p', 0,   0, 0};
  EXPECT_EQ(name.virtual_size, expected.size());
  EXPECT_EQ(name.characteristics, READ_ONLY_DATA);
  EXPECT_EQ(Bytes(image.begin() + name.raw_offset, image.begin() + name.raw_offset + expected.size()),
            expected);
}

TEST(LauncherImage, TimeStampGivenOrDerivedFromTheContent) {
  const Bytes stub = stub_image(), a = random_bytes(1000, 1), b = random_bytes(1000, 2);
  // The stamp lies 8 bytes into the PE header, after the 4-byte signature, the 2-byte machine and
  // the 2-byte section count.
  auto stamp_of = [](const Bytes& image) { return get_le(image, STUB_PE_AT + 8, 4); };
  LauncherContent content = default_content();
  const Bytes first = launcher(stub, a, content);
  // The same inputs must give the same file byte for byte, so nothing such as the clock may enter
  // the image.
  EXPECT_EQ(launcher(stub, a, content), first);
  EXPECT_NE(stamp_of(first), STUB_TIME_STAMP);
  // A derived stamp keeps its top bit clear, so it stays positive for readers that take the field
  // as a signed 32-bit number.
  EXPECT_LT(stamp_of(first), 0x80000000u);
  // Both archives are 1000 bytes long, so the stamp has to depend on the contents and not just the
  // size. The product name below must count too.
  EXPECT_NE(stamp_of(launcher(stub, b, content)), stamp_of(first));
  content.strings.product_name = "Other";
  EXPECT_NE(stamp_of(launcher(stub, a, content)), stamp_of(first));

  content.time_stamp = 1'700'000'000;
  const Bytes given = launcher(stub, a, content);
  EXPECT_EQ(stamp_of(given), 1'700'000'000u);
  // The stamp is among the bytes the checksum covers, so it has to be in place before the checksum
  // is worked out.
  EXPECT_EQ(get_le(given, STUB_CHECKSUM_AT, 4), reference_checksum(given, STUB_CHECKSUM_AT));
}

TEST(LauncherImage, RefusesAStubWithResourcesAndAnArchiveBeyondTheLimit) {
  Bytes with_resources = stub_image();
  // In a PE32+ optional header the data directories start at offset 112 and take 8 bytes each.
  // Entry 2, the resources, thus has its rva at 128 and its size at 132.
  put_le(with_resources, STUB_OPTIONAL_AT + 112 + 8 * 2, 0x2000, 4);
  put_le(with_resources, STUB_OPTIONAL_AT + 116 + 8 * 2, 0x10, 4);
  EXPECT_EQ(error_of([&] { LauncherImage(with_resources, {}, default_content()); }),
            "the stub already carries resources: use a stub linked without any");

  // Uninitialised data reaching close to 4 GiB leaves room for the resources
  // but not for a 1 MiB archive.
  StubSpec spec;
  // No file bytes, only a virtual size of 4 GiB less 1 MiB. The 1 MiB archive alone would need all
  // that remains, and the headers and other sections already use some of it.
  spec.sections.push_back({".bss", {}, 0xC0000080, 0xFFF00000});
  const Bytes archive = random_bytes(1 << 20, 3);
  const std::string error = error_of([&] { LauncherImage(stub_image(spec), archive, default_content()); });
  EXPECT_EQ(error.find("the archive (1048576 bytes) is too large for a launcher: "), 0u) << error;
  EXPECT_NE(error.find("a PE image must stay below 4 GiB (4294967296 bytes)"), std::string::npos) << error;
}

TEST(SourceDateEpoch, AWholeNumberOfSecondsThatFitsThePeField) {
  // Zero is a real time stamp here, not a sign that none was given.
  EXPECT_EQ(time_stamp_from_epoch("0"), 0u);
  EXPECT_EQ(time_stamp_from_epoch("1700000000"), 1'700'000'000u);
  EXPECT_EQ(time_stamp_from_epoch("4294967295"), 4'294'967'295u);
  // One past the 32-bit maximum, a number too long even for 64 bits, and forms that strtoul would
  // accept in whole or in part: signs, a leading space and trailing characters.
  for (const char* bad : {"4294967296", "-1", "+5", "12ab", "1.5", " 1", "", "99999999999999999999999"})
    EXPECT_EQ(error_of([&] { time_stamp_from_epoch(bad); }),
              std::string("SOURCE_DATE_EPOCH=") + bad +
                  ": the PE time stamp takes a whole number of seconds from 0 to 4294967295")
        << bad;
}

TEST(InstallFolder, OneNameWindowsCanHold) {
  EXPECT_EQ(install_folder_units("corvanta"), u"corvanta");
  EXPECT_EQ(install_folder_units("Vendor App 2"), u"Vendor App 2");
  EXPECT_EQ(install_folder_units("\xE6\x97\xA5\xE6\x9C\xAC"), u"\u65E5\u672C");
  EXPECT_EQ(install_folder_units(std::string(255, 'a')).size(), 255u);
  // Near the shared folders, but folders of their own.
  EXPECT_EQ(install_folder_units("Temp2"), u"Temp2");
  EXPECT_EQ(install_folder_units("Microsoft Teams Helper"), u"Microsoft Teams Helper");
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "it is empty"},
      {".", "only dots and spaces"},
      {"..", "only dots and spaces"},
      {"app ", "ends in a dot or a space"},
      {"a/b", "which Windows does not allow"},
      {"a\\b", "which Windows does not allow"},
      {"C:", "names a drive or a stream"},
      {"CON", "reserved for a device"},
      {"nul.txt", "reserved for a device"},
      {"tab\there", "control character"},
      {"caf\xE9", "not valid UTF-8"},
      {std::string(256, 'a'), "longer than the 255 UTF-16 code units"},
      // Folders Windows and other programs keep their files in: a silent
      // install would remove them whole.
      {"Temp", "shared with Windows or other programs"},
      {"TEMP", "shared with Windows or other programs"},
      {"microsoft", "shared with Windows or other programs"},
      {"Packages", "shared with Windows or other programs"},
      {"pRoGrAmS", "shared with Windows or other programs"},
      {"VirtualStore", "shared with Windows or other programs"},
      {"Application Data", "shared with Windows or other programs"},
      // In the packer's letter case, which holds "Micro\u017Foft.txt" and
      // "microsoft.txt" as one name: U+017F long s is S, U+0131 dotless i is I.
      {"Micro\u017Foft", "shared with Windows or other programs"},
      {"M\u0131crosoft", "shared with Windows or other programs"},
      {"Program\u017F", "shared with Windows or other programs"},
      {"V\u0131rtualStore", "shared with Windows or other programs"},
      {"H\u0131story", "shared with Windows or other programs"},
  };
  for (const auto& [name, why] : bad) {
    const std::string error = error_of([&] { install_folder_units(name); });
    EXPECT_EQ(error.find("--install-folder \"" + name + "\": "), 0u) << error;
    EXPECT_NE(error.find(why), std::string::npos) << name << ": " << error;
  }
}

}  // namespace
}  // namespace corvanta::pack::test
