// The resource section and what goes in it: the directory tree read back
// independently and laid out as the linker lays out windres's output, the
// icon group from an .ico file, and the version block byte for byte as
// windres compiles it.
#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <map>
#include <tuple>

#include "icon_test_image.hpp"
#include "pack_error.hpp"
#include "pe_test_image.hpp"
#include "resource_section.hpp"
#include "text.hpp"
#include "version_block.hpp"

namespace corvanta::pack::test {
namespace {

// Each pair of digits becomes one byte, so "4c02" gives 0x4C, 0x02. The text carries no spaces or
// 0x prefixes. Testing i + 1 against the size keeps empty text from underflowing and leaves out a
// last digit without a partner.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// One data entry of the tree together with the bytes it points at. The bytes are copied, so a leaf
// stays valid without the section it was read from.
struct Leaf {
  // Counted from the start of the section, whereas rva below is an address in the loaded image.
  std::size_t entry_offset;  // of the IMAGE_RESOURCE_DATA_ENTRY
  std::uint32_t rva;
  Bytes data;
};

// {(type, id, language): leaf} read from a section at `section_rva`, with
// each directory's ids checked to be ascending and to have no names.
std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, Leaf> read_tree(const Bytes& section,
                                                                                  std::uint32_t section_rva) {
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, Leaf> out;
  // Reads one directory: a 16-byte header with the number of named entries at +12 and of id
  // entries at +14, then 8 bytes per entry, the id first and the offset second. Offsets are
  // returned raw, with the high bit still in place for the caller to check.
  auto entries = [&](std::size_t directory) {
    // These checks are EXPECT and not ASSERT because GoogleTest's ASSERT macros need a function
    // that returns void.
    EXPECT_EQ(get_le(section, directory + 12, 2), 0u) << "named entries";
    std::vector<std::pair<std::uint32_t, std::uint32_t>> list;
    for (std::size_t i = 0; i < get_le(section, directory + 14, 2); ++i)
      list.push_back({static_cast<std::uint32_t>(get_le(section, directory + 16 + 8 * i, 4)),
                      static_cast<std::uint32_t>(get_le(section, directory + 20 + 8 * i, 4))});
    // Strictly ascending, so a repeated id fails as well as one out of order. Starting at 1 makes
    // an empty directory pass.
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].first, list[i].first);
    return list;
  };
  // The walk has exactly three levels: type, id, language. The root directory is at offset 0 of
  // the section.
  for (auto [type, ids] : entries(0)) {
    // A set high bit marks an offset that leads to another directory. The other 31 bits count from
    // the section's start, so 0x80000030 means the directory at 0x30.
    EXPECT_TRUE(ids & 0x80000000);
    for (auto [id, languages] : entries(ids & 0x7FFFFFFF)) {
      EXPECT_TRUE(languages & 0x80000000);
      for (auto [language, leaf] : entries(languages & 0x7FFFFFFF)) {
        // At the language level the high bit must be clear, since the offset now leads to a data
        // entry and not to a directory.
        EXPECT_FALSE(leaf & 0x80000000);
        const auto rva = static_cast<std::uint32_t>(get_le(section, leaf, 4));
        const std::size_t size = get_le(section, leaf + 4, 4);
        // One 8-byte read covers two 4-byte fields, at +8 and +12, and both must be 0.
        EXPECT_EQ(get_le(section, leaf + 8, 8), 0u) << "code page and reserved";
        // Data entries hold image addresses, unlike the directory offsets. With the section at
        // 0x4b000, data at 0x4b190 starts at byte 0x190 of the section.
        const std::size_t at = rva - section_rva;
        out[{type, id, language}] = {leaf, rva, Bytes(section.begin() + at, section.begin() + at + size)};
      }
    }
  }
  return out;
}

TEST(ResourceSection, LaidOutAsTheLinkerLaysOutWindresOutput) {
  // A linked launcher's resources (default icon, version block, manifest) as
  // `objdump -p` shows them: the data entries' addresses, for a section at
  // 0x4b000, and the section's size.
  const std::uint32_t rva = 0x4b000;
  // Given out of order on purpose, with the manifest first and icon 3 before icon 1, so the
  // ascending order found by read_tree has to come from resource_section. Each resource has its
  // own seed, so data attached to the wrong entry shows up.
  std::vector<Resource> resources = {
      {RT_MANIFEST, 1, LANGUAGE_EN_US, random_bytes(0x330, 1)},
      {RT_VERSION, 1, LANGUAGE_EN_US, random_bytes(0x24c, 2)},
      {RT_ICON, 3, LANGUAGE_EN_US, random_bytes(0x1b4, 3)},
      {RT_ICON, 1, LANGUAGE_EN_US, random_bytes(0x468, 4)},
      {RT_GROUP_ICON, 1, LANGUAGE_EN_US, random_bytes(0x30, 5)},
      {RT_ICON, 2, LANGUAGE_EN_US, random_bytes(0x144, 6)},
  };
  // The builder needs the address because the data entries store it. read_tree must be given the
  // same one.
  const Bytes section = resource_section(resources, rva);
  EXPECT_EQ(section.size(), 0xea8u);
  const auto tree = read_tree(section, rva);
  // The directories fill 0x130 bytes and six 16-byte data entries follow, so data begins at 0x190.
  // Each piece then starts on a multiple of 8: icon 2 is 0x144 bytes at 0x5f8, ends at 0x73c, and
  // icon 3 starts at 0x740. The manifest, 0x330 bytes at 0xb78, ends at 0xea8, the section's size.
  const std::vector<std::tuple<std::uint16_t, std::uint16_t, std::size_t, std::uint32_t>> expected = {
      {RT_ICON, 1, 0x130, 0x4b190},       {RT_ICON, 2, 0x140, 0x4b5f8},    {RT_ICON, 3, 0x150, 0x4b740},
      {RT_GROUP_ICON, 1, 0x160, 0x4b8f8}, {RT_VERSION, 1, 0x170, 0x4b928}, {RT_MANIFEST, 1, 0x180, 0x4bb78},
  };
  // With the counts equal, finding every expected key below also proves that the tree holds
  // nothing extra.
  ASSERT_EQ(tree.size(), expected.size());
  for (auto [type, id, entry, data_rva] : expected) {
    const Leaf& leaf = tree.at({type, id, LANGUAGE_EN_US});
    EXPECT_EQ(leaf.entry_offset, entry) << type << "/" << id;
    EXPECT_EQ(leaf.rva, data_rva) << type << "/" << id;
    // Type and id are enough to find the input here, as all six resources share one language.
    const Resource& given = *std::find_if(resources.begin(), resources.end(),
                                          [&](const Resource& r) { return r.type == type && r.id == id; });
    EXPECT_EQ(leaf.data, given.data);
  }
  // The directories, depth first: types, then each type's ids and their languages.
  EXPECT_EQ(get_le(section, 16 + 4, 4), 0x80000030u);
  // The offset of the third icon's language directory. The root takes 16 + 4 * 8 = 0x30 bytes and
  // the icon directory 16 + 3 * 8 = 0x28, so the language directories start at 0x58, each 0x18
  // long: 0x58, 0x70, 0x88.
  EXPECT_EQ(get_le(section, 0x30 + 16 + 8 * 2 + 4, 4), 0x80000088u);
  // The manifest is the fourth type in the root. Its directory comes after the whole subtrees of
  // the three types before it.
  EXPECT_EQ(get_le(section, 16 + 8 * 3 + 4, 4), 0x80000100u);
}

TEST(ResourceSection, SeveralLanguagesAndOddSizes) {
  // Two version resources differ in language alone, so one language directory must hold both.
  // Sizes 5, 1 and 13 need padding after them, and the empty resource must still get a data entry.
  const std::vector<Resource> resources = {
      {RT_VERSION, 1, 0x407, random_bytes(5, 1)},
      {RT_VERSION, 1, 0x409, random_bytes(1, 2)},
      {RT_ICON, 9, 0x409, random_bytes(13, 3)},
      {200, 7, 0, {}},
  };
  const std::uint32_t rva = 0x123000;
  const Bytes section = resource_section(resources, rva);
  const auto tree = read_tree(section, rva);
  ASSERT_EQ(tree.size(), resources.size());
  for (const Resource& r : resources) {
    const Leaf& leaf = tree.at({r.type, r.id, r.language});
    EXPECT_EQ(leaf.data, r.data);
    // The section's address is itself a multiple of 8, so alignment within the section is
    // alignment in memory too.
    EXPECT_EQ((leaf.rva - rva) % 8, 0u) << "data 8-aligned";
  }
}

// Type, id and language together identify a resource. The data differs here, which shows that the
// clash is judged by the key. Language 1033 in the message is 0x409.
TEST(ResourceSection, RefusesTheSameResourceTwice) {
  const std::vector<Resource> resources = {{RT_MANIFEST, 1, LANGUAGE_EN_US, {1}},
                                           {RT_MANIFEST, 1, LANGUAGE_EN_US, {2}}};
  EXPECT_EQ(error_of([&] { resource_section(resources, 0x1000); }),
            "two resources of type 24, id 1 and language 1033");
}

TEST(IconResources, GroupRepeatsTheDirectoryWithIds) {
  const Bytes bmp = icon_bitmap(16, 16, 32), png = png_image(256, 256, 2);
  // The expected group further down has these sizes written out as bytes: 1128 is 0x468, stored as
  // 0x68, 0x04. A change in the image helpers should fail here first.
  ASSERT_EQ(bmp.size(), 1128u);
  ASSERT_EQ(png.size(), 59u);
  // A 16x16 image whose entry leaves planes and bit count 0 and its reserved
  // byte set, and a 256x256 PNG (0 means 256).
  const Bytes file = ico_file({{{16, 16, 0, 7, 0, 0, 0, 0}, bmp}, {{0, 0, 0, 0, 1, 0, 32, 0}, png}});
  const std::vector<IconImage> images = read_icon_file(file, "app.ico");
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[1].data, png);

  const std::vector<Resource> resources = icon_resources(images, 1, 1);
  // One resource for each image, in file order, and the group last.
  ASSERT_EQ(resources.size(), 3u);
  EXPECT_EQ(resources[0].type, RT_ICON);
  EXPECT_EQ(resources[0].id, 1);
  EXPECT_EQ(resources[0].data, bmp);
  EXPECT_EQ(resources[1].id, 2);
  EXPECT_EQ(resources[1].data, png);
  // As windres makes it: reserved 0, planes 1 where the file says 0.
  const Bytes group = {0,  0,  1, 0, 2, 0,                                 //
                       16, 16, 0, 0, 1, 0, 0,  0, 0x68, 0x04, 0, 0, 1, 0,  //
                       0,  0,  0, 0, 1, 0, 32, 0, 59,   0,    0, 0, 2, 0};
  EXPECT_EQ(resources[2].type, RT_GROUP_ICON);
  EXPECT_EQ(resources[2].id, 1);
  // A group entry is 14 bytes against 16 in the .ico file, because a 2-byte resource id replaces
  // the 4-byte file offset. Those ids, 1 and 2, must match the icon resources checked above. The
  // first image's bit count stays 0 as its entry gave it.
  EXPECT_EQ(resources[2].data, group);
}

TEST(IconResources, RefusesWhatIsNoIconFile) {
  const Bytes bitmap = icon_bitmap(16, 16, 32);
  Bytes outside = ico_file({{entry_fields(16, 16), bitmap}});
  // The 6-byte header is followed by the first entry, whose size field is at +8. The data starts
  // at 6 + 16 = 22, so a size of 1129 ends at 1151 in a file of 1150 bytes.
  put_le(outside, 6 + 8, bitmap.size() + 1, 4);  // one byte more than the file holds
  Bytes truncated = ico_file({{entry_fields(16, 16), bitmap}, {entry_fields(16, 16), bitmap}});
  // Two entries need 6 + 2 * 16 = 38 bytes, so 20 bytes keep the header but not even the first
  // entry whole.
  truncated.resize(20);
  const std::string whole = ". The file is cut short or damaged: give a whole .ico file";
  // Each input is wrong in one way that decides the message. The last one has the full 6 bytes of
  // a header, so it gets past the length check and is refused for its content.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{0, 0, 1}, "3 bytes, too short for an icon. Give a .ico file"},
      {ico_file({{entry_fields(32, 32), bitmap}}, 2), "is a cursor (.cur), not an icon. Give a .ico file"},
      {ico_file({{entry_fields(32, 32), bitmap}}, 5),
       "does not start with an icon header (reserved 0, type 1). Give a .ico file"},
      {ico_file({}), "holds no images. Give a .ico file with at least one"},
      {truncated, "lists 2 images, but ends inside that list" + whole},
      {outside, "image 1 of 1 (16x16) lies at bytes 22 to 1151, outside the file's 1150" + whole},
      {Bytes{'M', 'Z', 0, 0, 0, 0}, "does not start with an icon header (reserved 0, type 1). Give a .ico file"},
  };
  for (const auto& [file, why] : cases)
    EXPECT_EQ(error_of([&] { read_icon_file(file, "x.ico"); }), "x.ico: not an icon file: " + why);
}

TEST(VersionBlock, ByteForByteAsWindresCompilesIt) {
  // windres -O res of a resource script's VERSIONINFO block with these values.
  struct Case {
    FileVersion version;
    // Filled by position: the company name is first, the output's file name fourth and the product
    // name fifth.
    VersionStrings strings;
    std::string windres_hex;
  };
  // The hex is windres's own output. After a change to a version or a string here, take it from
  // windres again: bytes copied from version_block would only compare the code with itself.
  const std::vector<Case> cases = {
      {{1, 0, 0, 0},
       {"", "Corvanta launcher", "", "linked.exe", "Corvanta"},
       "4c0234000000560053005f00560045005200530049004f004e005f0049004e0046004f0000000000bd04effe00000100"
       "000001000000000000000100000000003f000000000000000400040001000000000000000000000000000000ac010000"
       "010053007400720069006e006700460069006c00650049006e0066006f00000088010000010030003400300039003000"
       "340042003000000022000100010043006f006d00700061006e0079004e0061006d00650000000000000000004c001200"
       "0100460069006c0065004400650073006300720069007000740069006f006e000000000043006f007200760061006e00"
       "7400610020006c00610075006e0063006800650072000000300008000100460069006c00650056006500720073006900"
       "6f006e000000000031002e0030002e0030002e00300000002600010001004c006500670061006c0043006f0070007900"
       "720069006700680074000000000000003e000b0001004f0072006900670069006e0061006c00460069006c0065006e00"
       "61006d00650000006c0069006e006b00650064002e0065007800650000000000320009000100500072006f0064007500"
       "630074004e0061006d0065000000000043006f007200760061006e007400610000000000340008000100500072006f00"
       "6400750063007400560065007200730069006f006e00000031002e0030002e0030002e00300000004400000001005600"
       "61007200460069006c00650049006e0066006f00000000002400040000005400720061006e0073006c00610074006900"
       "6f006e00000000000904b004"},
      // Text beyond ASCII, a character outside the BMP (two UTF-16 units) and
      // odd lengths, which move every later node's padding.
      {{2, 5, 65535, 7},
       {"ACME, Inc.", "x", "(c) 2024", "Greeter.exe",
        "\xC3\x9Cn\xC3\xAF \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
       "600234000000560053005f00560045005200530049004f004e005f0049004e0046004f0000000000bd04effe00000100"
       "050002000700ffff050002000700ffff3f000000000000000400040001000000000000000000000000000000c0010000"
       "010053007400720069006e006700460069006c00650049006e0066006f0000009c010000010030003400300039003000"
       "340042003000000036000b00010043006f006d00700061006e0079004e0061006d00650000000000410043004d004500"
       "2c00200049006e0063002e00000000002c0002000100460069006c006500440065007300630072006900700074006900"
       "6f006e00000000007800000038000c000100460069006c006500560065007200730069006f006e000000000032002e00"
       "35002e00360035003500330035002e00370000003600090001004c006500670061006c0043006f007000790072006900"
       "6700680074000000280063002900200032003000320034000000000040000c0001004f0072006900670069006e006100"
       "6c00460069006c0065006e0061006d006500000047007200650065007400650072002e00650078006500000034000a00"
       "0100500072006f0064007500630074004e0061006d00650000000000dc006e00ef002000e5652c6720003dd800de0000"
       "3c000c000100500072006f006400750063007400560065007200730069006f006e00000032002e0035002e0036003500"
       "3500330035002e0037000000440000000100560061007200460069006c00650049006e0066006f000000000024000400"
       "00005400720061006e0073006c006100740069006f006e00000000000904b004"},
  };
  for (const Case& c : cases) EXPECT_EQ(version_block(c.version, c.strings), from_hex(c.windres_hex));
}

TEST(VersionBlock, RefusesTextItCannotHold) {
  // A lone 0xE9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence that never comes. The
  // refusal names the option the text came from.
  VersionStrings bad_utf8{"", "", "", "a.exe", "caf\xE9"};
  EXPECT_EQ(error_of([&] { version_block({1, 0, 0, 0}, bad_utf8); }), "--product-name: not valid UTF-8 text");
  // UTF-16 takes two bytes for each of these letters, so 40,000 of them need 80,000 bytes, over
  // the 65535 limit.
  VersionStrings long_text{std::string(40'000, 'c'), "", "", "a.exe", "p"};
  const std::string error = error_of([&] { version_block({1, 0, 0, 0}, long_text); });
  EXPECT_NE(error.find("more than its 16-bit length can say (65535)"), std::string::npos) << error;
  // The longest company name that fits still makes a block.
  VersionStrings fits{std::string(32'000, 'c'), "", "", "a.exe", "p"};
  // 32,000 letters take 64,000 bytes, which leaves 1,535 for the rest of the block.
  EXPECT_LE(version_block({1, 0, 0, 0}, fits).size(), 0xFFFFu);
}

TEST(VersionBlock, RefusesControlsAndBidirectionalControlsOnly) {
  auto utf8 = [](char32_t c) {
    std::string out;
    append_utf8(out, c);
    return out;
  };
  const std::vector<char32_t> refused = {0x00,   0x09,   0x0A,   0x1B,   0x1F,   0x7F,   0x80,   0x9B,
                                         0x9F,   0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D,
                                         0x202E, 0x2066, 0x2067, 0x2068, 0x2069, 0x2028, 0x2029, 0xFEFF};
  auto error = [&](char32_t c) {
    std::string name = "a";
    name += utf8(c);
    name += "b.exe";
    VersionStrings strings{"", "", "", name, "p"};
    return error_of([&] { version_block({1, 0, 0, 0}, strings); });
  };
  for (char32_t c : refused)
    EXPECT_EQ(error(c).rfind("the output's file name: holds ", 0), 0u) << std::hex << unsigned(c) << ": " << error(c);
  // Their neighbours, and what a product name may hold: a no-break space,
  // the copyright sign, the joiner emoji need, the narrow no-break space
  // and the word joiner.
  for (char32_t c : {0x20, 0x7E, 0xA0, 0xA9, 0x061B, 0x061D, 0x200C, 0x200D, 0x2027, 0x202F, 0x2060, 0x206A,
                     0xFE0F, 0xFEFE, 0xFF00})
    EXPECT_EQ(error(c), "(no error)") << std::hex << unsigned(c);
}

// VerQueryValue gives the first string whose key matches ignoring letter
// case; a key held twice reads as that first string alone.
TEST(VersionBlock, AKeyHeldTwiceReadsAsItsFirstString) {
  VersionStrings strings;
  strings.company_name = "First";
  strings.product_name = "Second";
  const std::vector<std::uint8_t> block = version_block({1, 0, 0, 0}, strings);
  auto utf16 = [](const std::string& ascii) {
    std::vector<std::uint8_t> out;
    for (char c : ascii) out.insert(out.end(), {static_cast<std::uint8_t>(c), 0});
    return out;
  };
  const std::vector<std::uint8_t> company = utf16("CompanyName");
  for (const std::string key : {"ProductName", "PRODUCTNAME", "productname", "ProductNamf"}) {
    SCOPED_TRACE(key);
    std::vector<std::uint8_t> renamed = block;
    const auto at = std::search(renamed.begin(), renamed.end(), company.begin(), company.end());
    ASSERT_NE(at, renamed.end());
    const std::vector<std::uint8_t> replacement = utf16(key);
    std::copy(replacement.begin(), replacement.end(), at);
    std::vector<std::pair<std::string, std::string>> product;
    for (const auto& field : read_version_block(renamed).strings)
      if (field.first.size() == 11 && (field.first[0] | 0x20) == 'p') product.push_back(field);
    if (key == "ProductNamf")
      EXPECT_EQ(product, (decltype(product){{"ProductNamf", "First"}, {"ProductName", "Second"}}));
    else
      EXPECT_EQ(product, (decltype(product){{key, "First"}}));
  }
}

TEST(FileVersion, ParsedAsTheVersionOptionDescribes) {
  // Missing parts become 0, and leading zeros are decimal and harmless: 07 is 7. The limit applies
  // to the value and not to the number of digits, hence the thirteen-digit 1.
  const std::vector<std::pair<std::string, FileVersion>> good = {
      {"1", {1, 0, 0, 0}},
      {"2.5", {2, 5, 0, 0}},
      {"1.2.3", {1, 2, 3, 0}},
      {"65535.0.07.1", {65535, 0, 7, 1}},
      {"0000000000001.2", {1, 2, 0, 0}},
  };
  for (const auto& [text, version] : good) {
    EXPECT_EQ(parse_file_version(text), version) << text;
    EXPECT_EQ(parse_file_version(dotted(version)), version);
  }
  EXPECT_EQ(dotted({65535, 0, 7, 1}), "65535.0.7.1");
  // Two kinds of refusal: the wrong shape, which includes empty parts and a sign, and a number too
  // large. The twenty-digit number does not fit in 64 bits either, so it must be refused and not
  // wrap around to a small value.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"1.2.3.4.5", "give one to four numbers"},
      {"v1.2", "give one to four numbers"},
      {"1..2", "give one to four numbers"},
      {"", "give one to four numbers"},
      {"1.2.", "give one to four numbers"},
      {"-1", "give one to four numbers"},
      {"1.70000", "each number must be at most 65535"},
      {"99999999999999999999", "each number must be at most 65535"},
  };
  for (const auto& [text, why] : bad) {
    const std::string error = error_of([&] { parse_file_version(text); });
    // Only the shape message, the one beginning with g, ends with an example. So "1..2" gives:
    // --version "1..2": give one to four numbers, such as 1.2.3.4.
    EXPECT_EQ(error, "--version \"" + text + "\": " + why + (why[0] == 'g' ? ", such as 1.2.3.4" : ""))
        << text;
  }
}

}  // namespace
}  // namespace corvanta::pack::test
