// The archive reader over hand-made archives: what it accepts, the failures
// it returns (offsets, lengths, places) and the fatal reports read_index and
// validate_index make of them.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bin_reader.hpp"
#include "fatal.hpp"

namespace corvanta {
namespace {

// Big-endian: the casts keep the low byte of each shift, so 100 becomes 00 00 00 64 in hex. The
// braces build the string from a list of chars, so leading zero bytes stay in it instead of ending
// it.
std::string u32be(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// 32 bytes, the width of the digest field. The same filler follows different data in cases that
// must succeed, so these tests rely on the reader not comparing the digest with the data.
const std::string MD5_A(32, 'a');

// Lays out one record: path length, path, data length, data, digest. The two length fields and the
// digest add 40 bytes to the path and data, which is the figure behind the offsets expected below.
std::string record(const std::string& path, const std::string& data, const std::string& md5 = MD5_A) {
  return u32be(static_cast<std::uint32_t>(path.size())) + path +
         u32be(static_cast<std::uint32_t>(data.size())) + data + md5;
}

// One entry that must come out of the reader. The digest is left out because the test checks its
// size and position instead of a value.
struct Expected {
  std::string path;
  std::string data;
};

// One archive with its expected outcome. When error is set, entries and launch_path are not
// compared, since read_index throws before the comparisons.
struct Case {
  const char* name;
  std::string archive;
  std::vector<Expected> entries;
  std::string launch_path;
  std::string error;  // a substring of the fatal report; empty when the read succeeds
};

std::vector<Case> cases() {
  const std::string tag = "corvanta";
  // 51 bytes: 4 + 7 for the path, 4 + 4 for the data and 32 for the digest. An archive of the
  // opening tag and this record is therefore 59 bytes long, and looking for the next tag needs
  // offset 67.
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

// Each case read as a launcher reads it (a fatal report) and as the packer
// reads it (a failure it can word): the same verdict, the same report.
TEST(BinReader, ReadsOrReportsEachCase) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // The view points into c.archive, which must stay alive while the index is used, because the
    // entries' data and md5 point into the same bytes.
    ByteView bytes(reinterpret_cast<const std::uint8_t*>(c.archive.data()), c.archive.size());
    // The non-throwing read runs first, outside the try block, so its result is still at hand in
    // the catch handler for comparing the two reports.
    const ReadResult<ArchiveIndex> tried = BinReader(bytes).try_read_index();
    EXPECT_EQ(tried.ok(), c.error.empty());
    try {
      ArchiveIndex index = BinReader(bytes).read_index();
      // Reached only when read_index did not throw, so a case that expects an error fails here.
      ASSERT_TRUE(c.error.empty()) << "expected: " << c.error;
      // An assertion that stops the test, because the loop below indexes both lists by the same
      // position.
      ASSERT_EQ(index.entries.size(), c.entries.size());
      for (std::size_t i = 0; i < c.entries.size(); ++i) {
        const FileEntry& entry = index.entries[i];
        EXPECT_EQ(entry.path, c.entries[i].path);
        EXPECT_EQ(std::string(entry.data.begin(), entry.data.end()), c.entries[i].data);
        // Must stop the test on a mismatch: the pointer check below adds 32 to the start of md5.
        ASSERT_EQ(entry.md5.size(), 32u);
        // Views into the archive, never copies.
        EXPECT_GE(entry.data.data(), bytes.data());
        EXPECT_LE(entry.md5.data() + 32, bytes.data() + bytes.size());
        // The digest starts on the byte after the data. Together with the two bounds above, this
        // places data and digest wholly inside the archive.
        EXPECT_EQ(entry.md5.data(), entry.data.data() + entry.data.size());
      }
      // The launch path is whatever follows the closing tag, so an archive that ends with that tag
      // gives an empty one and still succeeds.
      EXPECT_EQ(index.launch_path, c.launch_path);
    } catch (const FatalReport& report) {
      // Has to come before the substring search, because searching for an empty string succeeds in
      // any text and would hide an unexpected failure.
      ASSERT_FALSE(c.error.empty()) << "unexpected: " << report.text;
      EXPECT_NE(report.text.find(c.error), std::string::npos) << report.text;
      EXPECT_NE(report.text.find("bin_reader"), std::string::npos) << report.text;
      // The check on tried.ok() above does not stop the test, so this guard keeps failure() from
      // being asked of a successful result.
      if (!tried.ok()) EXPECT_EQ(tried.failure().report(), report.text);
    }
  }
}

// Which check in the reader found a malformation: each has its own place.
enum class Check { opening_tag, bounds, data_len_field };

// The failure as a value: its kind, the offset and length the report names,
// and the check's place, written out in the report exactly.
TEST(BinReader, FailuresAsValues) {
  using Kind = ReadFailure::Kind;
  const std::string tag = "corvanta";
  const std::string one = record(".\\a.exe", "DATA");
  // Expected values for one broken archive. length is the size of the whole archive, and check is
  // the test's own label for grouping places, not something the reader returns.
  const struct {
    const char* name;
    std::string archive;
    Kind kind;
    // For a bounds failure, the end the read needed: a path of 5 bytes starting at 12 needs 17.
    // For a cut data length field it is the archive's own length, 16 in both rows, and for a wrong
    // tag it is 0.
    std::uint64_t offset;
    std::uint64_t length;
    Check check;
  } cases[] = {
      {"a wrong opening tag", "corvantX" + tag + "x", Kind::wrong_tag, 0, 17, Check::opening_tag},
      {"ill-formed bytes in the opening tag", "corvant\xC3" + tag, Kind::wrong_tag, 0, 16, Check::opening_tag},
      {"empty", "", Kind::out_of_range, 8, 0, Check::bounds},
      {"shorter than the tag", "corv", Kind::out_of_range, 8, 4, Check::bounds},
      // Fewer than 8 bytes left where a record or the closing tag begins.
      {"two bytes after the opening tag", tag + std::string("\0\0", 2), Kind::out_of_range, 16, 10,
       Check::bounds},
      {"closing tag cut short", tag + one + "corv", Kind::out_of_range, 8 + one.size() + 8, 8 + one.size() + 4,
       Check::bounds},
      {"missing closing tag", tag + one, Kind::out_of_range, 8 + one.size() + 8, 8 + one.size(), Check::bounds},
      {"path one byte past the end", tag + u32be(5) + "abcd", Kind::out_of_range, 17, 16, Check::bounds},
      {"cut inside data_len", tag + u32be(2) + "ab" + std::string("\0\0", 2), Kind::out_of_range, 16, 16,
       Check::data_len_field},
      {"cut right before data_len", tag + u32be(4) + "abcd", Kind::out_of_range, 16, 16, Check::data_len_field},
      {"data past the end", tag + u32be(1) + "a" + u32be(100) + "short", Kind::out_of_range, 117, 22,
       Check::bounds},
      {"md5 past the end", tag + u32be(1) + "a" + u32be(1) + "d" + std::string(31, 'f'), Kind::out_of_range, 50,
       49, Check::bounds},
      {"the second record cut", tag + one + u32be(1) + "b" + u32be(9), Kind::out_of_range,
       8 + one.size() + 9 + 9, 8 + one.size() + 9, Check::bounds},
  };
  // Collects the line and column seen for each check across the cases, so the test can compare
  // places without fixing line numbers that move whenever the reader is edited.
  std::map<Check, std::set<std::pair<std::uint32_t, std::uint32_t>>> places;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteView bytes(reinterpret_cast<const std::uint8_t*>(c.archive.data()), c.archive.size());
    ReadResult<ArchiveIndex> result = BinReader(bytes).try_read_index();
    // Stops here on an unexpected success, before failure() is called on the result.
    ASSERT_FALSE(result.ok());
    const ReadFailure& failure = result.failure();
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_EQ(failure.offset, c.offset);
    EXPECT_EQ(failure.length, c.length);
    // Only the end is compared, since the compiler may record the source path with its
    // directories. The report checked below shows the bare file name.
    EXPECT_TRUE(std::string_view(failure.place.file).ends_with("bin_reader.cpp")) << failure.place.file;
    places[c.check].insert({failure.place.line, failure.place.column});

    // Built from the table's numbers rather than from the failure's fields, so the wording is
    // tested independently of them. A wrong tag's message carries no offset or length.
    const std::string message = c.kind == Kind::wrong_tag
                                    ? std::string("bin file is not valid!")
                                    : "out of range: offset " + std::to_string(c.offset) +
                                          " is past the end of data of length " + std::to_string(c.length);
    EXPECT_EQ(failure.message(), message);
    EXPECT_EQ(failure.report(), message + " at bin_reader (bin_reader.cpp:" +
                                    std::to_string(failure.place.line) + ":" +
                                    std::to_string(failure.place.column) + ")");
  }
  // One place per check, and no two checks share one.
  ASSERT_EQ(places.size(), 3u);
  // The union of the places. If two checks shared a position, it would collapse to one element
  // here and the size would be 2 instead of 3.
  std::set<std::pair<std::uint32_t, std::uint32_t>> all;
  for (const auto& [check, at] : places) {
    // Cut tags, paths, data and digests all have to fail at a single place for the bounds check.
    EXPECT_EQ(at.size(), 1u);
    all.insert(at.begin(), at.end());
  }
  EXPECT_EQ(all.size(), 3u);
}

// The first refused path as a value: which path, which entry, the rule it
// breaks; validate_index's fatal report is exactly its report.
TEST(FirstRefusedPath, NamesThePathTheEntryAndTheRule) {
  // Builds an index from paths alone, leaving the other two fields of each entry empty. Arguments
  // are taken by value so their strings can be moved in.
  auto index = [](std::vector<std::string> paths, std::string launch_path) {
    ArchiveIndex made;
    for (std::string& path : paths) made.entries.push_back(FileEntry{{}, {}, std::move(path)});
    made.launch_path = std::move(launch_path);
    return made;
  };
  using Kind = PathRefusal::Kind;
  const struct {
    const char* name;
    ArchiveIndex index;
    std::optional<Kind> kind;  // nothing: accepted
    // Compared only when an archive path is refused; in the launch path rows the 0 is filler.
    std::size_t entry;
    std::string path;
    PathFault fault;
    std::string message;  // empty: not checked beyond its start
  } cases[] = {
      {"accepted", index({".\\corvanta.exe", "\\data\\x"}, ".\\corvanta.exe"), {}, 0, "", PathFault::empty, ""},
      {"the first of two bad entries", index({".\\ok", ".\\..\\x", ".\\AUX"}, ".\\ok"), Kind::archive_path, 1,
       ".\\..\\x", PathFault::leaves_folder,
       "archive path \".\\\\..\\\\x\" is refused: a \"..\" part leaves the install folder"},
      {"a device name", index({".\\AUX"}, ".\\AUX"), Kind::archive_path, 0, ".\\AUX", PathFault::device_name,
       "archive path \".\\\\AUX\" is refused: the name \"AUX\" is reserved for a device on Windows"},
      {"a drive", index({".\\a", "C:\\x"}, ".\\a"), Kind::archive_path, 1, "C:\\x", PathFault::colon, ""},
      {"entries before the launch path", index({".\\COM1"}, ".\\run.bat"), Kind::archive_path, 0, ".\\COM1",
       PathFault::device_name, ""},
      {"a batch file to launch", index({".\\run.bat"}, ".\\run.bat"), Kind::launch_path, 0, ".\\run.bat",
       PathFault::batch_file, ""},
      {"an empty launch path", index({".\\a"}, ""), Kind::launch_path, 0, "", PathFault::empty,
       "launch path \"\" is refused: it is empty"},
  };
  std::map<Kind, std::set<std::uint32_t>> lines;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Entries are examined in order and before the launch path. With ".\AUX" as both, the entry is
    // what gets refused, while ".\run.bat" passes as an entry and is refused only as the launch
    // path.
    std::optional<PathRefusal> refusal = first_refused_path(c.index);
    // Stops on a disagreement, so past the accepted branch both optionals are known to hold a
    // value.
    ASSERT_EQ(refusal.has_value(), c.kind.has_value());
    // Stays empty when validate_index returns normally, which is how an accepted index is
    // recognised below.
    std::string fatal_text;
    try {
      validate_index(c.index);
    } catch (const FatalReport& report) {
      fatal_text = report.text;
    }
    if (!refusal) {
      EXPECT_EQ(fatal_text, "");
      continue;
    }
    EXPECT_EQ(refusal->kind, *c.kind);
    if (*c.kind == Kind::archive_path) {
      EXPECT_EQ(refusal->entry, c.entry);
    }
    EXPECT_EQ(refusal->path, c.path);
    EXPECT_EQ(refusal->problem.fault, c.fault);
    // Checks the opening words even in rows whose full message is left empty.
    EXPECT_TRUE(refusal->message().starts_with(*c.kind == Kind::archive_path ? "archive path " : "launch path "));
    if (!c.message.empty()) {
      // The message shows the path quoted with its backslashes doubled, while refusal->path keeps
      // the raw text.
      EXPECT_EQ(refusal->message(), c.message);
    }
    EXPECT_EQ(refusal->report(), refusal->message() + " at bin_reader (bin_reader.cpp:" +
                                     std::to_string(refusal->place.line) + ":" +
                                     std::to_string(refusal->place.column) + ")");
    EXPECT_EQ(fatal_text, refusal->report());
    // Grouped by kind: repeated refusals of one kind should add the same line again and leave a
    // single element.
    lines[refusal->kind].insert(refusal->place.line);
  }
  // An entry's path and the launch path are refused at a place each.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[Kind::archive_path].size(), 1u);
  EXPECT_EQ(lines[Kind::launch_path].size(), 1u);
  // Dereferencing begin() is valid because a key is created only together with an inserted line,
  // and the size assertion above requires two keys.
  EXPECT_NE(*lines[Kind::archive_path].begin(), *lines[Kind::launch_path].begin());
}

// Covers the optional parts of a report: the error description and the place are passed as
// pointers, and a null one drops its part together with its separator.
TEST(FatalReport, NamesMessageErrorAndPlace) {
  ErrorDescription denied{ErrorDescription::Category::system, 5, "Access is denied."};
  Place place{"libs/portable/src/bin_reader_win32.cpp", 12, 7};
  // The directories of the place are cut off, leaving the file name, line and column.
  EXPECT_EQ(format_fatal_report("unexpected error result", &denied, &place),
            "unexpected error result: system error 5: Access is denied. at bin_reader "
            "(bin_reader_win32.cpp:12:7)");
  ErrorDescription invalid = invalid_data_error();
  // A decoder error is printed without a number, unlike the system error above, which shows its
  // code 5.
  EXPECT_EQ(format_fatal_report("unexpected error result", &invalid, nullptr),
            "unexpected error result: decoder error: Invalid Data");
  EXPECT_EQ(format_fatal_report("missing value", nullptr, nullptr), "missing value");
}

TEST(FatalReport, OutOfMemoryNamesTheSize) {
  try {
    // Expected to leave by throwing FatalReport; if it returned, the next line would fail the
    // test.
    fatal_out_of_memory(123456789);
    FAIL();
  } catch (const FatalReport& report) {
    // Compares the entire text, so this report must carry no place after the size.
    EXPECT_EQ(report.text, "out of memory: failed to allocate 123456789 bytes");
  }
}

}  // namespace
}  // namespace corvanta
