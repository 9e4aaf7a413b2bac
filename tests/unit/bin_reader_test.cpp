// The archive reader over hand-made archives: what it accepts, and the
// offsets its out-of-range reports name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bin_reader.hpp"
#include "fatal.hpp"

namespace corvanta {
namespace {

std::string u32be(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

const std::string MD5_A(32, 'a');

std::string record(const std::string& path, const std::string& data, const std::string& md5 = MD5_A) {
  return u32be(static_cast<std::uint32_t>(path.size())) + path +
         u32be(static_cast<std::uint32_t>(data.size())) + data + md5;
}

struct Expected {
  std::string path;
  std::string data;
};

struct Case {
  const char* name;
  std::string archive;
  std::vector<Expected> entries;
  std::string launch_path;
  std::string error;  // a substring of the fatal report; empty when the read succeeds
};

std::vector<Case> cases() {
  const std::string tag = "corvanta";
  const std::string one = record(".\\a.exe", "DATA");
  return {
      {"no records, a launch path", tag + tag + ".\\corvanta.exe", {}, ".\\corvanta.exe", ""},
      {"ends right after the closing tag", tag + one + tag, {{".\\a.exe", "DATA"}}, "", ""},
      {"big-endian lengths", tag + u32be(16) + std::string(16, 'p') + u32be(3) + "xyz" + MD5_A + tag,
       {{std::string(16, 'p'), "xyz"}}, "", ""},
      {"tag bytes inside a path, a stream and the launch path",
       tag + record("corvanta", "corvanta") + tag + "corvanta", {{"corvanta", "corvanta"}}, "corvanta", ""},
      {"a path byte 0xFF becomes U+FFFD", tag + record(".\\a\xFF", "D") + tag + "x\xC3",
       {{".\\a\xEF\xBF\xBD", "D"}}, "x\xEF\xBF\xBD", ""},
      {"two records in order", tag + record(".\\1", "one") + record(".\\2", "two") + tag + ".\\1",
       {{".\\1", "one"}, {".\\2", "two"}}, ".\\1", ""},
      {"a wrong opening tag", "corvantX" + tag + "x", {}, "", "bin file is not valid!"},
      {"ill-formed bytes in the opening tag", "corvant\xC3" + tag, {}, "", "bin file is not valid!"},
      {"shorter than the tag", "corv", {}, "", "offset 8 is past the end of data of length 4"},
      {"empty", "", {}, "", "offset 8 is past the end of data of length 0"},
      // A last record ending exactly at the end: no closing tag, not an empty launch path.
      {"missing closing tag", tag + one, {}, "",
       "offset " + std::to_string(8 + one.size() + 8) + " is past the end of data of length " +
           std::to_string(8 + one.size())},
      // path_len 5 with only 4 path bytes: the end offset is L + 1.
      {"path one byte past the end", tag + u32be(5) + "abcd", {}, "",
       "offset 17 is past the end of data of length 16"},
      // Cut inside the data_len field: offset L, length L.
      {"cut inside data_len", tag + u32be(2) + "ab" + std::string("\0\0", 2), {}, "",
       "offset 16 is past the end of data of length 16"},
      {"data past the end", tag + u32be(1) + "a" + u32be(100) + "short", {}, "",
       "offset 117 is past the end of data of length 22"},
      {"md5 past the end", tag + u32be(1) + "a" + u32be(1) + "d" + std::string(31, 'f'), {}, "",
       "offset 50 is past the end of data of length 49"},
      {"little-endian lengths read as absurd ones",
       tag + std::string("\x07\0\0\0", 4) + ".\\a.exe" + std::string("\x04\0\0\0", 4) + "DATA" + MD5_A + tag,
       {}, "", "offset 117440524 is past the end of data of length 67"},
  };
}

TEST(BinReader, ReadsOrReportsEachCase) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    ByteView bytes(reinterpret_cast<const std::uint8_t*>(c.archive.data()), c.archive.size());
    try {
      ArchiveIndex index = BinReader(bytes).read_index();
      ASSERT_TRUE(c.error.empty()) << "expected: " << c.error;
      ASSERT_EQ(index.entries.size(), c.entries.size());
      for (std::size_t i = 0; i < c.entries.size(); ++i) {
        const FileEntry& entry = index.entries[i];
        EXPECT_EQ(entry.path, c.entries[i].path);
        EXPECT_EQ(std::string(entry.data.begin(), entry.data.end()), c.entries[i].data);
        ASSERT_EQ(entry.md5.size(), 32u);
        // Views into the archive, never copies.
        EXPECT_GE(entry.data.data(), bytes.data());
        EXPECT_LE(entry.md5.data() + 32, bytes.data() + bytes.size());
        EXPECT_EQ(entry.md5.data(), entry.data.data() + entry.data.size());
      }
      EXPECT_EQ(index.launch_path, c.launch_path);
    } catch (const FatalReport& report) {
      ASSERT_FALSE(c.error.empty()) << "unexpected: " << report.text;
      EXPECT_NE(report.text.find(c.error), std::string::npos) << report.text;
      EXPECT_NE(report.text.find("bin_reader"), std::string::npos) << report.text;
    }
  }
}

TEST(FatalReport, NamesMessageErrorAndPlace) {
  ErrorDescription denied{ErrorDescription::Category::system, 5, "Access is denied."};
  Place place{"libs/portable/src/bin_reader_win32.cpp", 12, 7};
  EXPECT_EQ(format_fatal_report("unexpected error result", &denied, &place),
            "unexpected error result: system error 5: Access is denied. at bin_reader "
            "(bin_reader_win32.cpp:12:7)");
  ErrorDescription invalid = invalid_data_error();
  EXPECT_EQ(format_fatal_report("unexpected error result", &invalid, nullptr),
            "unexpected error result: decoder error: Invalid Data");
  EXPECT_EQ(format_fatal_report("missing value", nullptr, nullptr), "missing value");
}

TEST(FatalReport, OutOfMemoryNamesTheSize) {
  try {
    fatal_out_of_memory(123456789);
    FAIL();
  } catch (const FatalReport& report) {
    EXPECT_EQ(report.text, "out of memory: failed to allocate 123456789 bytes");
  }
}

}  // namespace
}  // namespace corvanta
