// The PE writer: sections appended to a stub leave the stub's bytes as they
// are, land page-aligned, and leave headers that agree with them; the
// checksum against an independent implementation and known sums; stubs it
// must refuse.
#include <gtest/gtest.h>

#include <functional>

#include "embedded_archive.hpp"
#include "pack_error.hpp"
#include "pe_image.hpp"
#include "pe_test_image.hpp"

namespace corvanta::pack::test {
namespace {

TEST(PeMarks, OnlyTheExactMarksAtTheStart) {
  struct Case {
    Bytes bytes;
    bool mz, pe;
  };
  const std::vector<Case> cases = {
      {{}, false, false},
      {{'M'}, false, false},
      {{'M', 'Z'}, true, false},
      {{'M', 'Z', 0x90}, true, false},
      {{'Z', 'M'}, false, false},
      {{'m', 'z'}, false, false},
      {{'P', 'E', 0}, false, false},                 // one byte short
      {{'P', 'E', 0, 0}, false, true},
      {{'P', 'E', 0, 0, 0x64, 0x86}, false, true},
      {{'P', 'E', 0, 1}, false, false},
      {{'p', 'e', 0, 0}, false, false},
      {{0, 'P', 'E', 0, 0}, false, false},           // a mark elsewhere is not at the start
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_mz_mark(c.bytes), c.mz) << testing::PrintToString(c.bytes);
    EXPECT_EQ(has_pe_signature(c.bytes), c.pe) << testing::PrintToString(c.bytes);
  }
}

TEST(PeChecksum, KnownSums) {
  struct Case {
    Bytes file;
    std::size_t field;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {{0x01, 0x02, 0x03}, 100, 0x0201 + 0x0003 + 3},                // an odd last byte is a word of its own
      {{0xFF, 0xFF, 0x02, 0x00}, 100, 0x0002 + 4},                   // 0xFFFF + 2 carries into 0x0002
      {{0xFF, 0xFF, 0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0x00}, 2, 1 + 8},  // the CheckSum field counts as zero
  };
  for (const Case& c : cases) EXPECT_EQ(pe_checksum(c.file, c.field), c.expected);
}

TEST(PeChecksum, PiecesOfAnySizeGiveTheWholeFilesSum) {
  const Bytes file = random_bytes(1001, 5);
  for (std::size_t field : {std::size_t{0x40}, std::size_t{0x41}, std::size_t{990}}) {
    const std::uint32_t whole = reference_checksum(file, field);
    EXPECT_EQ(pe_checksum(file, field), whole);
    // Cuts at every position of a window around the field, so that a word,
    // and the field itself, is split between two pieces.
    for (std::size_t cut = field - 3; cut <= field + 5; ++cut)
      for (std::size_t second = cut; second <= cut + 3; ++second) {
        PeChecksum checksum(field);
        checksum.add(ByteView(file).first(cut));
        checksum.add(ByteView(file).subspan(cut, second - cut));
        checksum.add(ByteView(file).subspan(second));
        EXPECT_EQ(checksum.finish(), whole) << "field " << field << ", cuts " << cut << ", " << second;
      }
  }
}

TEST(PeWriter, AppendedSectionsLeaveTheStubAndAgreeWithTheHeaders) {
  for (std::uint32_t file_alignment : {0x200u, 0x1000u}) {
    SCOPED_TRACE(file_alignment);
    StubSpec spec;
    spec.file_alignment = file_alignment;
    spec.size_of_headers = std::max<std::uint32_t>(0x400, file_alignment);
    const Bytes stub = stub_image(spec);
    const Bytes resources = random_bytes(777, 21), archive = random_bytes(10'000, 22);
    Bytes length(8, 0);
    put_le(length, 0, archive.size(), 8);

    PeWriter writer(stub);
    const std::uint32_t resource_rva = writer.place(1).virtual_address;
    EXPECT_EQ(writer.add_section(".rsrc", {resources}), resource_rva);
    writer.set_directory(RESOURCE_DIRECTORY, resource_rva, static_cast<std::uint32_t>(resources.size()));
    const std::uint32_t archive_rva = writer.add_section(".cvarch", {length, archive});
    writer.set_time_stamp(0x12345678);
    const Bytes image = joined(writer.finish());
    EXPECT_EQ(image.size(), writer.size());

    // The stub's sections and everything between them are untouched.
    EXPECT_TRUE(
        std::equal(stub.begin() + spec.size_of_headers, stub.end(), image.begin() + spec.size_of_headers));
    const std::vector<ReadSection> sections = sections_of(image);
    ASSERT_EQ(sections.size(), 6u);
    const ReadSection& rsrc = section_of(sections, ".rsrc");
    const ReadSection& cvarch = section_of(sections, ".cvarch");
    EXPECT_EQ(resource_rva, 0x5000u);  // right after the stub's four pages
    EXPECT_EQ(rsrc.rva, resource_rva);
    EXPECT_EQ(archive_rva, 0x6000u);
    EXPECT_EQ(cvarch.rva, archive_rva);
    for (const ReadSection* s : {&rsrc, &cvarch}) {
      EXPECT_EQ(s->raw_offset % PAGE_SIZE, 0u) << s->name;
      EXPECT_EQ(s->raw_size % file_alignment, 0u) << s->name;
      EXPECT_EQ(s->characteristics, READ_ONLY_DATA) << s->name;
    }
    EXPECT_EQ(rsrc.virtual_size, resources.size());
    EXPECT_EQ(cvarch.virtual_size, 8 + archive.size());
    EXPECT_TRUE(std::equal(resources.begin(), resources.end(), image.begin() + rsrc.raw_offset));
    EXPECT_TRUE(std::all_of(image.begin() + rsrc.raw_offset + resources.size(),
                            image.begin() + cvarch.raw_offset, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(cvarch.raw_offset + cvarch.raw_size, image.size());

    // The reader of list and verify finds the archive.
    ByteView found = archive_in_file(image);
    EXPECT_EQ(Bytes(found.begin(), found.end()), archive);

    const std::size_t opt = STUB_OPTIONAL_AT;
    EXPECT_EQ(get_le(image, STUB_PE_AT + 4 + 4, 4), 0x12345678u);  // TimeDateStamp
    EXPECT_EQ(get_le(image, opt + 56, 4), 0x9000u);  // SizeOfImage: .cvarch's 10,008 bytes take three pages
    const ReadSection& reloc = section_of(sections, ".reloc");
    const ReadSection stub_reloc = section_of(sections_of(stub), ".reloc");  // a copy: the list is a temporary
    EXPECT_EQ(get_le(image, opt + 8, 4), get_le(stub, opt + 8, 4) + (reloc.raw_size - stub_reloc.raw_size) +
                                             rsrc.raw_size + cvarch.raw_size);
    EXPECT_EQ(get_le(image, opt + 112 + 8 * 2, 4), resource_rva);
    EXPECT_EQ(get_le(image, opt + 116 + 8 * 2, 4), resources.size());
    for (std::size_t entry : {1, 5})  // imports and base relocations: as the stub has them
      EXPECT_EQ(get_le(image, opt + 112 + 8 * entry, 8), get_le(stub, opt + 112 + 8 * entry, 8));
    EXPECT_EQ(get_le(image, STUB_CHECKSUM_AT, 4), reference_checksum(image, STUB_CHECKSUM_AT));
    EXPECT_NE(get_le(image, STUB_CHECKSUM_AT, 4), get_le(stub, STUB_CHECKSUM_AT, 4));

    const PeHeaders read = read_pe_headers(image);
    EXPECT_EQ(read.size_of_image, 0x9000u);
    EXPECT_EQ(read.sections.size(), 6u);
  }
}

// Every byte after the headers belongs to a section: the one before each
// gap owns it in the file and maps no more than before, so a verifier that
// hashes section by section hashes the whole file.
TEST(PeWriter, EachSectionOwnsThePaddingUpToTheNext) {
  for (std::uint32_t file_alignment : {0x200u, 0x1000u})
    for (bool zero_virtual_size : {false, true}) {
      SCOPED_TRACE(std::to_string(file_alignment) + (zero_virtual_size ? ", .reloc VirtualSize 0" : ""));
      StubSpec spec;
      spec.file_alignment = file_alignment;
      spec.size_of_headers = std::max<std::uint32_t>(0x400, file_alignment);
      Bytes stub = stub_image(spec);
      if (zero_virtual_size) put_le(stub, section_header_of(stub, ".reloc") + 8, 0, 4);
      const ReadSection stub_reloc = section_of(sections_of(stub), ".reloc");
      // The writer keeps views of what it is given: each part outlives it.
      const Bytes resources = random_bytes(777, 21), name = random_bytes(20, 23), archive = random_bytes(5000, 24);
      Bytes length(8, 0);
      put_le(length, 0, archive.size(), 8);
      PeWriter writer(stub);
      writer.add_section(".rsrc", {resources});
      writer.add_section(".cvname", {name});
      writer.add_section(".cvarch", {length, archive});
      const Bytes image = joined(writer.finish());

      const std::vector<ReadSection> sections = sections_of(image);
      std::uint32_t end = spec.size_of_headers;
      for (const ReadSection& s : sections) {
        EXPECT_EQ(s.raw_offset, end) << s.name;
        end = s.raw_offset + s.raw_size;
      }
      EXPECT_EQ(end, image.size());
      for (const char* added : {".rsrc", ".cvname", ".cvarch"})
        EXPECT_EQ(section_of(sections, added).raw_offset % PAGE_SIZE, 0u) << added;
      EXPECT_EQ(section_of(sections, ".cvname").virtual_size, name.size());
      EXPECT_EQ(section_of(sections, ".cvarch").virtual_size, 8 + archive.size());
      // The stub's last section reaches the first page of the added ones and
      // keeps its size in memory; the rest of its header is the stub's.
      const std::size_t header = section_header_of(image, ".reloc");
      EXPECT_EQ(section_of(sections, ".reloc").raw_size, section_of(sections, ".rsrc").raw_offset - stub_reloc.raw_offset);
      auto in_memory = [](const ReadSection& s) { return s.virtual_size ? s.virtual_size : s.raw_size; };
      EXPECT_EQ(in_memory(section_of(sections, ".reloc")), zero_virtual_size ? file_alignment : 64u);
      EXPECT_TRUE(std::equal(image.begin() + header + 12, image.begin() + header + 16, stub.begin() + header + 12));
      EXPECT_TRUE(std::equal(image.begin() + header + 20, image.begin() + header + 40, stub.begin() + header + 20));
      EXPECT_EQ(read_pe_headers(image).size_of_image, read_pe_headers(stub).size_of_image + 0x4000);
      EXPECT_EQ(section_layout_problem(read_pe_headers(image)), std::nullopt);
      ByteView found = archive_in_file(image);
      EXPECT_EQ(Bytes(found.begin(), found.end()), archive);
    }
}

TEST(PeWriter, ContentDigestIgnoresOnlyTheTimeStampAndChecksum) {
  const Bytes stub = stub_image();
  const Bytes a = random_bytes(100, 1), b = random_bytes(100, 2);
  auto digest = [&](const Bytes& content, std::uint32_t stamp) {
    PeWriter writer(stub);
    writer.add_section(".cvarch", {content});
    writer.set_time_stamp(stamp);
    writer.finish();
    return writer.content_digest();
  };
  EXPECT_EQ(digest(a, 1), digest(a, 2));
  EXPECT_NE(digest(a, 1), digest(b, 1));
}

TEST(PeWriter, TheImageStaysBelowFourGiB) {
  PeWriter writer(stub_image());
  const std::uint32_t rva = writer.place(1).virtual_address;
  // The largest section that fits ends the image at the last page below 4 GiB.
  const std::uint64_t largest = 0xFFFFF000u - rva;
  EXPECT_EQ(writer.place(largest).image_end, 0xFFFFF000u);
  const std::string error = error_of([&] { writer.place(largest + 1); });
  EXPECT_NE(error.find("would take 4294967296 bytes"), std::string::npos) << error;
  EXPECT_NE(error.find("must stay below 4 GiB (4294967296 bytes)"), std::string::npos) << error;
}

TEST(PeWriter, RefusesWhatItCannotExtendSoundly) {
  auto with = [](auto change) {
    StubSpec spec;
    change(spec);
    return stub_image(spec);
  };
  const Bytes good = stub_image();
  Bytes trailing = good;
  trailing.insert(trailing.end(), 100, 0x55);
  Bytes signed_stub = good;
  put_le(signed_stub, STUB_OPTIONAL_AT + 112 + 8 * 4, good.size(), 4);
  put_le(signed_stub, STUB_OPTIONAL_AT + 116 + 8 * 4, 0x100, 4);
  Bytes busy_headers = good;  // something lives right after the section table
  busy_headers[STUB_OPTIONAL_AT + 112 + 8 * 16 + 40 * 4 + 5] = 0xAB;
  Bytes not_mz = good;
  not_mz[0] = 'X';
  Bytes no_signature = good;
  no_signature[STUB_PE_AT + 1] = 'X';
  Bytes cut = good;
  cut.resize(0x500);

  struct Case {
    const char* what;
    Bytes stub;
    const char* section;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"not MZ", not_mz, ".cvarch", "no \"MZ\" header"},
      {"no PE signature", no_signature, ".cvarch", "no \"PE\\0\\0\" signature"},
      {"32-bit x86", with([](StubSpec& s) { s.machine = 0x14C; }), ".cvarch",
       "not an x86-64 image (machine 0x14c)"},
      {"PE32", with([](StubSpec& s) { s.magic = 0x10B; }), ".cvarch", "not a 64-bit (PE32+) image"},
      {"cut short", cut, ".cvarch", "lies outside the file's data"},
      {"bytes after the sections", trailing, ".cvarch", "100 bytes after its last section"},
      {"signed", signed_stub, ".cvarch", "the stub is signed"},
      {"small pages", with([](StubSpec& s) { s.section_alignment = 0x200; }), ".cvarch", "below a page"},
      {"no resource entry", with([](StubSpec& s) { s.directory_count = 2; }), ".cvarch",
       "no resource directory entry"},
      // Eleven directory entries: the four section headers end exactly at SizeOfHeaders.
      {"full headers", with([](StubSpec& s) { s.size_of_headers = 0x200, s.directory_count = 11; }), ".cvarch",
       "no room for another section header (.cvarch)"},
      {"busy headers", busy_headers, ".cvarch", "no room for another section header"},
      {"the section is there", good, ".reloc", "already has a .reloc section"},
  };
  for (const Case& c : cases) {
    const std::string error = error_of([&] {
      PeWriter writer(c.stub);
      writer.add_section(c.section, {ByteView(good).first(16)});
    });
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.what << ": " << error;
  }
}

}  // namespace
}  // namespace corvanta::pack::test
