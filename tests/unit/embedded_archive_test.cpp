// list and verify on a built launcher: the archive is found through the PE
// headers in the .cvarch section, never by looking for the tag text.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "embedded_archive.hpp"
#include "md5.hpp"
#include "pack_error.hpp"
#include "pack_test_tree.hpp"
#include "pe_test_image.hpp"

namespace corvanta::pack::test {
namespace {

struct Section {
  std::string name;  // at most 8 bytes
  Bytes content;
  std::optional<std::uint32_t> virtual_size = {};  // the content's size by default
};

// A minimal PE32+ image: DOS header, "PE\0\0", COFF header, an optional
// header of zeros but its magic, alignments, sizes and directory count, the
// section table, raw data at 0x200 steps, a page for each section.
Bytes fake_pe(const std::vector<Section>& sections) {
  constexpr std::size_t PE_AT = 0x80, OPTIONAL_SIZE = 0xF0, ALIGN = 0x200;
  const std::size_t table = PE_AT + 24 + OPTIONAL_SIZE;
  Bytes image(ALIGN * ((table + 40 * sections.size()) / ALIGN + 1), 0);
  image[0] = 'M';
  image[1] = 'Z';
  put_le(image, 0x3C, PE_AT, 4);
  std::memcpy(image.data() + PE_AT, "PE\0\0", 4);
  put_le(image, PE_AT + 4, 0x8664, 2);  // x86-64
  put_le(image, PE_AT + 6, sections.size(), 2);
  put_le(image, PE_AT + 20, OPTIONAL_SIZE, 2);
  put_le(image, PE_AT + 24, 0x20B, 2);  // PE32+
  put_le(image, PE_AT + 24 + 32, 0x1000, 4);  // SectionAlignment
  put_le(image, PE_AT + 24 + 36, ALIGN, 4);   // FileAlignment
  put_le(image, PE_AT + 24 + 56, 0x1000 * (sections.size() + 1), 4);  // SizeOfImage
  put_le(image, PE_AT + 24 + 60, image.size(), 4);                    // SizeOfHeaders
  put_le(image, PE_AT + 24 + 108, 16, 4);                             // NumberOfRvaAndSizes
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const Section& s = sections[i];
    const std::size_t header = table + 40 * i, raw_at = image.size();
    const std::size_t raw_size = (s.content.size() + ALIGN - 1) / ALIGN * ALIGN;
    std::memcpy(image.data() + header, s.name.data(), s.name.size());
    put_le(image, header + 8, s.virtual_size.value_or(static_cast<std::uint32_t>(s.content.size())), 4);
    put_le(image, header + 12, 0x1000 * (i + 1), 4);
    put_le(image, header + 16, raw_size, 4);
    put_le(image, header + 20, raw_at, 4);
    image.insert(image.end(), s.content.begin(), s.content.end());
    image.resize(raw_at + raw_size, 0);
  }
  return image;
}

// The .cvarch content: the archive's length (8 bytes, little-endian), then the archive.
Bytes with_length(const Bytes& archive) {
  Bytes out(8 + archive.size());
  put_le(out, 0, archive.size(), 8);
  std::copy(archive.begin(), archive.end(), out.begin() + 8);
  return out;
}

Bytes one_file_archive(const std::string& path, const Bytes& content) {
  return hand_archive({{path, brotli_stream(content), std::string(as_string_view(md5_hex(content)))}}, path);
}

TEST(EmbeddedArchive, ListAndVerifyReadTheCvarchSection) {
  const Bytes archive = one_file_archive(".\\real.exe", random_bytes(5000, 1));
  // A decoy archive earlier in the file, in read-only data: its tag comes first.
  const Bytes decoy = one_file_archive(".\\decoy.exe", random_bytes(100, 2));
  const Bytes image =
      fake_pe({{".text", random_bytes(3000, 3)}, {".rdata", decoy}, {".cvarch", with_length(archive)}});
  EXPECT_EQ(image.size() % 0x200, 0u) << "the archive is followed by section padding";

  ByteView found = archive_in_file(image);
  EXPECT_EQ(Bytes(found.begin(), found.end()), archive);

  TempTree tree;
  fs::path file = tree.root() / "launcher.exe";
  write_bytes(file, image);
  CliResult list = run_cli({"list", file.string()});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find(".\\real.exe\n"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("decoy"), std::string::npos) << list.out;
  // Padding after the archive would have become part of the launch path.
  EXPECT_NE(list.out.find("launch path: .\\real.exe\n"), std::string::npos) << list.out;
  CliResult verify = run_cli({"verify", file.string()});
  EXPECT_EQ(verify.status, 0) << verify.err;
  // The archive on its own, as `pack` writes it, is read whole.
  write_bytes(file, archive);
  list = run_cli({"list", file.string()});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("launch path: .\\real.exe\n"), std::string::npos) << list.out;
}

TEST(EmbeddedArchive, DamagedImagesAreReported) {
  const Bytes archive = one_file_archive(".\\a.exe", random_bytes(700, 4));
  const Bytes good = fake_pe({{".text", Bytes(100, 0xC3)}, {".cvarch", with_length(archive)}});
  auto edited = [&](std::function<void(Bytes&)> edit) {
    Bytes image = good;
    edit(image);
    return image;
  };
  Bytes too_long = with_length(archive);
  put_le(too_long, 0, archive.size() + 1000, 8);

  struct Case {
    const char* name;
    Bytes image;
    const char* why;
  };
  const Case cases[] = {
      {"no .cvarch section", fake_pe({{".text", Bytes(100, 0xC3)}, {".rdata", archive}}),
       "without a .cvarch section"},
      {"two .cvarch sections",
       fake_pe({{".cvarch", with_length(archive)}, {".cvarch", with_length(archive)}}),
       "more than one .cvarch"},
      {"length beyond the section", fake_pe({{".cvarch", too_long}}), "exceeds the section"},
      {"virtual size below the archive", fake_pe({{".cvarch", with_length(archive), 100}}),
       "exceeds the section"},
      {"section shorter than its length field", fake_pe({{".cvarch", Bytes(5, 0), 5}}), "too short"},
      {"section past the end of the file", edited([&](Bytes& b) { b.erase(b.end() - 0x200, b.end()); }),
       "lies outside the file's data"},
      {"not PE signed", edited([](Bytes& b) { b[0x80] = 'X'; }), "no \"PE\\0\\0\" signature"},
      {"e_lfanew past the end", edited([&](Bytes& b) { put_le(b, 0x3C, b.size(), 4); }), "headers run past"},
      {"section table cut off", edited([&](Bytes& b) { put_le(b, 0x86, 400, 2); }),
       "section table runs past"},
      {"only \"MZ\"", Bytes{'M', 'Z'}, "headers run past"},
  };
  TempTree tree;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      archive_in_file(c.image);
      ADD_FAILURE() << "accepted";
    } catch (const PackError& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
    fs::path file = tree.root() / "bad.exe";
    write_bytes(file, c.image);
    CliResult verify = run_cli({"verify", file.string()});
    EXPECT_EQ(verify.status, 1);
    EXPECT_EQ(verify.err.rfind("corvanta-pack: " + file.string() + ": ", 0), 0u) << verify.err;
  }
}

// A launcher as the writer makes it, then with its section table edited so
// that a reader taking the fields as given finds one archive and the loader
// maps another: it rounds PointerToRawData down to a multiple of 512 and
// maps the sections in table order, a later one over an earlier one. (Wine 8
// maps such overlaps; Windows refuses an image whose sections overlap in
// memory, but rounds the raw offset the same way.) Every command that reads
// a launcher refuses each in one line naming the file.
TEST(EmbeddedArchive, SectionTablesTheLoaderReadsOtherwiseAreRefusedByEveryCommand) {
  TempTree tree;
  const Bytes shipped = one_file_archive(".\\shipped.exe", random_bytes(3000, 5));
  const Bytes planted = one_file_archive(".\\planted.exe", random_bytes(40, 6));
  const fs::path good_file = tree.root() / "good.exe";
  const CliResult made = run_cli({"launcher", "--archive", tree.file("shipped.bin", shipped).string(), "-o",
                                  good_file.string(), "--stub", tree.file("stub.exe", stub_image()).string(),
                                  "--install-folder", "Tool"});
  ASSERT_EQ(made.status, 0) << made.err;
  const Bytes good = read_bytes(good_file);
  const std::size_t cvarch = section_header_of(good, ".cvarch"), before = cvarch - 40;  // .cvname
  ASSERT_EQ(cvarch, section_header_of(good, ".cvname") + 40);
  const std::uint32_t raw = get_le(good, cvarch + 20, 4), raw_size = get_le(good, cvarch + 16, 4);
  const std::uint32_t address = get_le(good, cvarch + 12, 4);
  ASSERT_GE(raw_size, 0x400u);
  auto edited = [&](const std::function<void(Bytes&)>& edit) {
    Bytes image = good;
    edit(image);
    return image;
  };
  auto rename = [](Bytes& image, std::size_t header, const char* name) {
    std::fill_n(image.begin() + header, 8, 0);
    std::copy_n(name, std::strlen(name), image.begin() + header);
  };

  // The section's bytes moved on by 0x100, the planted archive where the
  // loader still reads: the launcher installs it, list and verify read the other.
  const Bytes moved = edited([&](Bytes& image) {
    Bytes lead = with_length(planted);
    ASSERT_LE(lead.size(), 0x100u);
    lead.resize(0x100, 0);
    image.insert(image.begin() + raw, lead.begin(), lead.end());
    put_le(image, cvarch + 20, raw + 0x100, 4);
  });
  // One more section header at .cvarch's address, its data the planted
  // archive at the end of the file: mapped after .cvarch, over it.
  const Bytes second = edited([&](Bytes& image) {
    const std::size_t count = get_le(image, STUB_PE_AT + 6, 2), header = section_table_of(image) + 40 * count;
    std::copy_n(image.begin() + cvarch, 40, image.begin() + header);
    rename(image, header, ".rdata2");
    put_le(image, header + 8, 8 + planted.size(), 4);
    put_le(image, header + 16, 0x200, 4);
    put_le(image, header + 20, image.size(), 4);
    put_le(image, STUB_PE_AT + 6, count + 1, 2);
    Bytes data = with_length(planted);
    data.resize(0x200, 0);
    image.insert(image.end(), data.begin(), data.end());
  });

  struct Case {
    const char* name;
    Bytes image;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"raw pointer moved by 0x100", moved,
       "section .cvarch starts at file offset " + hex(raw + 0x100) +
           ", not a multiple of the file alignment 0x200 (the loader reads it from " + hex(raw) + ")"},
      {"a second section at the archive's address", second,
       "section .rdata2 starts at address " + hex(address) + ", before .cvarch ends"},
      {"overlapping in the file",
       edited([&](Bytes& b) { put_le(b, before + 16, raw - get_le(b, before + 20, 4) + 0x200, 4); }),
       "section .cvarch starts at file offset " + hex(raw) + ", before .cvname ends at " + hex(raw + 0x200) +
           ": sections overlap or are out of order in the file"},
      {"overlapping in memory",
       edited([&](Bytes& b) { put_le(b, before + 8, address - get_le(b, before + 12, 4) + 1, 4); }),
       "section .cvarch starts at address " + hex(address) + ", before .cvname ends at " + hex(address + 0x1000) +
           ": sections overlap or are out of order in memory"},
      {"raw pointer off the file alignment", edited([&](Bytes& b) {
         put_le(b, cvarch + 20, raw + 0x80, 4);
         put_le(b, cvarch + 16, raw_size - 0x200, 4);
       }),
       "section .cvarch starts at file offset " + hex(raw + 0x80) + ", not a multiple"},
      {"raw size off the file alignment", edited([&](Bytes& b) { put_le(b, cvarch + 16, raw_size - 0x10, 4); }),
       "section .cvarch has " + hex(raw_size - 0x10) + " bytes in the file, not a multiple of the file alignment 0x200"},
      {"file alignment below the loader's 512", edited([&](Bytes& b) { put_le(b, STUB_OPTIONAL_AT + 36, 0x100, 4); }),
       "file alignment 0x100 is below the 512 bytes"},
      {"two .cvarch", edited([&](Bytes& b) { rename(b, before, ".cvarch"); }), "more than one .cvarch section"},
      {"two .cvname", edited([&](Bytes& b) { rename(b, section_header_of(b, ".rsrc"), ".cvname"); }),
       "more than one .cvname section"},
  };
  for (const std::string command : {"verify", "list", "extract", "diff"}) {
    const fs::path into = tree.root() / "unpacked";
    std::vector<std::string> args = {command, good_file.string()};
    if (command == "extract") args.push_back(into.string());
    if (command == "diff") args.insert(args.begin() + 1, good_file.string());
    ASSERT_EQ(run_cli(args).status, 0) << command << " of the launcher as written";
    fs::remove_all(into);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = error_of([&] { archive_in_file(c.image); });
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    const fs::path file = tree.file("doctored.exe", c.image), into = tree.root() / "unpacked";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"verify", file.string()}, {"list", file.string()},
          {"extract", file.string(), into.string()}, {"diff", good_file.string(), file.string()}}) {
      const CliResult result = run_cli(args);
      EXPECT_EQ(result.status, args[0] == "diff" ? 2 : 1) << args[0];  // diff's 1 says "a change"
      EXPECT_EQ(result.out, "") << args[0];
      EXPECT_EQ(result.err, "corvanta-pack: " + file.string() + ": " + error + "\n") << args[0];
      EXPECT_FALSE(fs::exists(into)) << args[0];
    }
  }
}

}  // namespace
}  // namespace corvanta::pack::test
