// The packer's archives: pack -> list -> verify round trips, byte-identical
// output whatever the number of jobs, the encoder settings, verify finding
// each kind of damage and refusing exactly what a launcher refuses (plus the
// rules over the whole index), and pack taking only a program to launch.
#include <gtest/gtest.h>

#include "archive_check.hpp"
#include "archive_writer.hpp"
#include "bin_reader.hpp"
#include "fatal.hpp"
#include "md5.hpp"
#include "pack_error.hpp"
#include "pack_test_tree.hpp"

namespace corvanta::pack::test {
namespace {

// The digest as `list` prints it and a record stores it: 32 lower-case hex digits. It is copied
// into a string so that nothing refers to the temporary result of md5_hex.
std::string digest_of(const Bytes& content) { return std::string(as_string_view(md5_hex(content))); }

// A line of `list` for one record: compressed size, unpacked size, digest, path.
bool lists_record(const std::string& listing, const std::string& path, std::size_t unpacked,
                  const Bytes& content) {
  // Fields are split at white space, so the path asked for must hold none. Lines of another shape
  // are passed over because their fourth field does not match. The compressed size is read only to
  // get past it, as it depends on the encoder.
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string compressed, size, digest, listed_path;
    fields >> compressed >> size >> digest >> listed_path;
    if (listed_path == path) return size == std::to_string(unpacked) && digest == digest_of(content);
  }
  return false;
}

TEST(ArchiveWriter, PackListVerifyRoundTrip) {
  TempTree tree;
  const Bytes big = [] {
    // Half noise, half text: a few MB that exercise both ends of the encoder.
    Bytes bytes = random_bytes(2 << 20, 3);
    for (int i = 0; i < 100000; ++i)
      for (char c : std::string("line ") + std::to_string(i) + "\n")
        bytes.push_back(static_cast<std::uint8_t>(c));
    return bytes;
  }();
  struct File {
    std::string path;     // under app/
    std::string archive;  // its record, in the order expected
    Bytes content;
  };
  const std::vector<File> files = {
      {"corvanta.exe", ".\\corvanta.exe", windows_program(random_bytes(70000, 4))},
      {"empty.txt", ".\\empty.txt", {}},
      {"data/big.bin", ".\\data\\big.bin", big},
      {"data/fonts/a.ttf", ".\\data\\fonts\\a.ttf", random_bytes(1000, 5)},
      {"data/fonts/deeper/still/b.txt", ".\\data\\fonts\\deeper\\still\\b.txt", Bytes(5000, 'b')},
  };
  for (const File& f : files) tree.file("app/" + f.path, f.content);
  fs::path archive = tree.root() / "app.bin";

  CliResult pack =
      run_cli({"pack", (tree.root() / "app").string(), "-o", archive.string(), "--quality", "9"});
  ASSERT_EQ(pack.status, 0) << pack.err;
  EXPECT_EQ(without_summary(pack.err, archive), "");

  Bytes bytes = read_bytes(archive);
  ArchiveIndex index = BinReader(bytes).read_index();
  ASSERT_EQ(index.entries.size(), files.size());
  EXPECT_EQ(index.launch_path, ".\\corvanta.exe");
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileEntry& entry = index.entries[i];
    EXPECT_EQ(entry.path, files[i].archive);
    EXPECT_EQ(std::string(entry.md5.begin(), entry.md5.end()), digest_of(files[i].content)) << entry.path;
    StreamCheck stream = check_stream(entry.data);
    EXPECT_EQ(stream.status, StreamCheck::Status::ok) << entry.path;
    EXPECT_EQ(stream.size, files[i].content.size()) << entry.path;
    EXPECT_GE(entry.data.size(), 1u) << "an empty file still has a stream";
  }
  EXPECT_LT(index.entries[4].data.size(), 100u) << "5000 equal bytes compress well";

  CliResult list = run_cli({"list", archive.string()});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(lists_record(list.out, ".\\empty.txt", 0, {})) << list.out;
  EXPECT_TRUE(lists_record(list.out, ".\\data\\big.bin", big.size(), big)) << list.out;
  EXPECT_NE(list.out.find("launch path: .\\corvanta.exe\n"), std::string::npos) << list.out;

  CliResult verify = run_cli({"verify", archive.string()});
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_NE(verify.out.find("5 files verified"), std::string::npos) << verify.out;
}

// Packs one tree with 1, 8 and 3 jobs and demands identical archives, so neither the order of
// records nor their streams may depend on which job finishes first.
TEST(ArchiveWriter, SameBytesWhateverTheNumberOfJobs) {
  TempTree tree;
  for (int i = 0; i < 24; ++i) {
    // Each file is i * 1531 bytes of noise followed by i * 997 equal letters, so sizes run from 0
    // to 58,144 bytes and jobs have uneven amounts of work. File 0 is empty.
    std::string text(static_cast<std::size_t>(i * 997), 'a' + i % 26);
    Bytes content = random_bytes(static_cast<std::size_t>(i * 1531), static_cast<std::uint64_t>(i));
    content.insert(content.end(), text.begin(), text.end());
    // Files whose number divides by 3 go to the root and the others to lib, so the order is tested
    // across folders too.
    tree.file("app/" + std::string(i % 3 ? "lib/" : "") + "f" + std::to_string(i), content);
  }
  tree.file("app/corvanta.exe", windows_program(random_bytes(200000, 99)));
  std::vector<Bytes> outputs;
  for (const char* jobs : {"1", "8", "3"}) {
    fs::path out = tree.root() / (std::string("jobs") + jobs + ".bin");
    CliResult pack = run_cli({"pack", (tree.root() / "app").string(), "-o", out.string(), "--jobs", jobs});
    ASSERT_EQ(pack.status, 0) << pack.err;
    outputs.push_back(read_bytes(out));
  }
  // The noise in corvanta.exe hardly compresses, so a smaller archive would mean content was lost
  // and the equalities below proved little.
  EXPECT_GT(outputs[0].size(), 200000u);
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(outputs[0], outputs[2]);
}

// Shows that the options change the encoder's output, judged by the compressed size of the only
// record.
TEST(ArchiveWriter, QualityAndWindowReachTheEncoder) {
  TempTree tree;
  // A 64 KiB block of noise three times over: only a window wider than
  // 64 KiB finds the repeats.
  Bytes block = random_bytes(1 << 16, 11), content;
  for (int i = 0; i < 3; ++i) content.insert(content.end(), block.begin(), block.end());
  tree.file("app/corvanta.exe", windows_program(content));
  // Packs the same tree with extra options and returns the size of its stream. Each call writes to
  // the same out.bin, so pack has to replace an existing archive.
  auto packed_size = [&](std::vector<std::string> options) {
    fs::path out = tree.root() / "out.bin";
    std::vector<std::string> args = {"pack", (tree.root() / "app").string(), "-o", out.string()};
    args.insert(args.end(), options.begin(), options.end());
    CliResult pack = run_cli(args);
    // EXPECT is needed here: ASSERT returns without a value, which does not compile in a lambda
    // that returns a size.
    EXPECT_EQ(pack.status, 0) << pack.err;
    // The size is taken within this one expression, while the buffer that the entry's data points
    // into still exists.
    return BinReader(read_bytes(out)).read_index().entries.at(0).data.size();
  };
  // The window is given as a power of two: 22 means about 4 MiB, which spans all three blocks. The
  // repeats then cost almost nothing, and the stream stays under 65,536 + 1000 bytes.
  std::size_t wide = packed_size({"--window", "22", "--quality", "5"});
  // Brotli's window for 16 is 65,536 - 16 bytes, just short of the distance between two copies of
  // the block, so no repeat is found and the stream is larger than two blocks. This call also
  // covers the --option=value spelling.
  std::size_t narrow = packed_size({"--window=16", "--quality=5"});
  EXPECT_LT(wide, block.size() + 1000);
  EXPECT_GT(narrow, 2 * block.size());
  // The sizes only have to differ; which quality gives the smaller stream is left open.
  EXPECT_NE(packed_size({"--quality", "0"}), packed_size({"--quality", "2"}));
}

TEST(ArchiveWriter, LaunchPathIsNormalised) {
  TempTree tree;
  // The default content of a file has to pass as an x64 program, because pack refuses to launch
  // anything else.
  tree.file("app/bin/App.exe");
  fs::path out = tree.root() / "out.bin";
  CliResult pack =
      run_cli({"pack", (tree.root() / "app").string(), "-o", out.string(), "--launch", "bin/App.exe"});
  ASSERT_EQ(pack.status, 0) << pack.err;
  // The option was given with a forward slash and no leading ".\", but the archive must store the
  // form its record paths have.
  EXPECT_EQ(BinReader(read_bytes(out)).read_index().launch_path, ".\\bin\\App.exe");
}

// verify passes `file` (an empty `fault`), or fails naming the file first and
// then `fault`; what it said.
CliResult expect_verify_says(const fs::path& file, const std::string& fault) {
  // Uses EXPECT throughout so that it can return the result, which the caller may examine further
  // even after a failure.
  CliResult verify = run_cli({"verify", file.string()});
  if (fault.empty()) {
    EXPECT_EQ(verify.status, 0) << verify.err;
  } else {
    EXPECT_EQ(verify.status, 1);
    // The file name must open the message; the fault may stand anywhere after it.
    EXPECT_EQ(verify.err.rfind("corvanta-pack: " + file.string() + ": ", 0), 0u) << verify.err;
    EXPECT_NE(verify.err.find(fault), std::string::npos) << verify.err;
  }
  return verify;
}

// What verify says about archives with one fault each.
TEST(ArchiveWriter, VerifyNamesTheFirstFault) {
  const Bytes content = random_bytes(3000, 8);
  const Bytes stream = brotli_stream(content);
  const std::string digest = digest_of(content);
  // The sound record that most cases put first, so that the damaged one is reported as record 2
  // and the count in the message is tested as well.
  const HandRecord good{".\\a.bin", stream, digest};
  // Keeps the right digest and changes only the stream, so the case has no second fault.
  auto with_stream = [&](Bytes s) { return HandRecord{".\\b.bin", std::move(s), digest}; };
  Bytes flipped = stream;
  // A flipped bit may break the stream or only change what it decodes to, so the case below
  // expects just the record's name and no particular reason.
  flipped[flipped.size() / 2] ^= 0x40;
  Bytes trailing = stream;
  trailing.push_back(0);
  Bytes cut(stream.begin(), stream.end() - 5);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string wrong = digest;
  // Changes only the last digit and keeps it lower-case hex, so the digest passes the check of its
  // form and fails only when compared with the content.
  wrong[31] = wrong[31] == '0' ? '1' : '0';
  // A window of 26 bits lies beyond the 24 of standard Brotli and needs the large-window
  // extension. A decoder that has not enabled the extension rejects the stream, although the
  // encoder made it without error.
  Bytes large_window = [&] {
    // Room for the worst case and 64 bytes more, so that a single FINISH call below can write the
    // whole stream.
    Bytes out(BrotliEncoderMaxCompressedSize(content.size()) + 64);
    BrotliEncoderState* s = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(s, BROTLI_PARAM_LARGE_WINDOW, 1);
    BrotliEncoderSetParameter(s, BROTLI_PARAM_LGWIN, 26);
    std::size_t in_left = content.size(), out_left = out.size();
    const std::uint8_t* in = content.data();
    std::uint8_t* next = out.data();
    BrotliEncoderCompressStream(s, BROTLI_OPERATION_FINISH, &in_left, &in, &out_left, &next, nullptr);
    BrotliEncoderDestroyInstance(s);
    // out_left is what the encoder did not use, so this trims the buffer to the stream's true
    // length; leftover zeros would count as bytes after its end.
    out.resize(out.size() - out_left);
    return out;
  }();

  struct Case {
    const char* name;
    Bytes archive;
    std::string fault;  // empty: verify passes
  };
  // Where a case has two faults, the earlier record must be the one named.
  const Case cases[] = {
      {"good", hand_archive({good, with_stream(stream)}, ".\\a.bin"), ""},
      {"flipped byte in a stream", hand_archive({good, with_stream(flipped)}, ".\\a.bin"),
       "record 2 (.\\b.bin): "},
      {"bytes after the stream", hand_archive({good, with_stream(trailing)}, ".\\a.bin"),
       "record 2 (.\\b.bin): bytes follow the end"},
      {"stream cut short", hand_archive({good, with_stream(cut)}, ".\\a.bin"),
       "record 2 (.\\b.bin): compressed stream is cut short"},
      {"large-window stream", hand_archive({good, with_stream(large_window)}, ".\\a.bin"),
       "record 2 (.\\b.bin): compressed stream is not valid Brotli"},
      {"empty stream", hand_archive({good, with_stream({})}, ".\\a.bin"),
       "record 2 (.\\b.bin): compressed stream is cut short"},
      {"upper-case digest", hand_archive({{".\\a.bin", stream, upper}}, ".\\a.bin"),
       "record 1 (.\\a.bin): digest \"" + upper + "\" is not 32 lower-case"},
      {"wrong digest", hand_archive({good, {".\\b.bin", stream, wrong}}, ".\\a.bin"),
       "record 2 (.\\b.bin): content does not match its digest (stored " + wrong + ", content " + digest +
           ")"},
      {"the first of two faults",
       hand_archive({{".\\a.bin", flipped, digest}, {".\\b.bin", stream, wrong}}, ".\\a.bin"),
       "record 1 (.\\a.bin): "},
      {"duplicate path", hand_archive({good, good}, ".\\a.bin"), "record 2 (.\\a.bin): path occurs twice"},
      // A launcher takes a path without ".\\", and so does verify.
      {"path without .\\", hand_archive({{"a.bin", stream, digest}}, "a.bin"), ""},
      {"launch path names no record", hand_archive({good}, ".\\b.bin"),
       "launch path \".\\b.bin\" names no record"},
      {"empty launch path", hand_archive({good}, ""), "launch path \"\": it is empty"},
      {"no records", hand_archive({}, ".\\a.bin"), "names no record"},
      {"wrong opening tag",
       [&] {
         Bytes a = hand_archive({good}, ".\\a.bin");
         // One changed byte of the opening tag is enough for the file to be taken for neither kind
         // that verify knows.
         a[0] = 'C';
         return a;
       }(),
       "neither an archive nor a launcher"},
      {"closing tag missing",
       [&] {
         // The launch path is empty as well, which would be refused on its own. The report
         // expected is the read past the end, so the archive must be read in full before its paths
         // are judged.
         Bytes a = hand_archive({good}, "");
         a.resize(a.size() - 8);
         return a;
       }(),
       "out of range"},
  };
  TempTree tree;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = tree.root() / "case.bin";
    write_bytes(file, c.archive);
    expect_verify_says(file, c.fault);
  }
}

// Hostile and careless archives, each with one fault: verify names it, and
// where the fault is one of a path a launcher's validate_index refuses the
// archive with the same reason; the rules over the whole index are verify's
// alone. The accepted cases are what a launcher installs as asked.
TEST(ArchiveWriter, VerifyRefusesWhatALauncherRefuses) {
  const Bytes content = random_bytes(500, 21);
  const Bytes stream = brotli_stream(content);
  const std::string digest = digest_of(content);
  // Gives all records the same valid stream and digest, so that only a path can be at fault.
  auto archive = [&](std::vector<std::string> paths, std::string_view launch) {
    std::vector<HandRecord> records;
    for (std::string& path : paths) records.push_back({std::move(path), stream, digest});
    return hand_archive(records, launch);
  };
  // The lengths are explicit because of the NULs: 9 counts the one inside the path, and below 11
  // is the 7 characters of .\a.exe and 4 zero bytes.
  const std::string nul_path(".\\a\0b.txt", 9);
  const std::string padded_launch(".\\a.exe\0\0\0\0", 11);
  struct Case {
    const char* name;
    Bytes archive;
    std::string fault;      // part of verify's report; empty: verified
    bool launcher_refuses;  // validate_index refuses it too, with the same reason
  };
  // Verify prints a path as it is unless it holds something to escape; then it is quoted and its
  // backslashes are doubled, as in the NUL rows. Rows with a fault and false break a rule between
  // records, or between the launch path and the records, which validate_index does not check.
  const Case cases[] = {
      {"climbs out", archive({".\\a.exe", ".\\..\\x"}, ".\\a.exe"),
       "record 2 (.\\..\\x): a \"..\" part leaves the install folder", true},
      {"a stream", archive({".\\a.exe", ".\\x:s"}, ".\\a.exe"),
       "record 2 (.\\x:s): it holds the character ':'", true},
      {"a drive", archive({"C:\\x", ".\\a.exe"}, ".\\a.exe"), "record 1 (C:\\x): it holds the character ':'",
       true},
      {"a UNC path", archive({"\\\\server\\share\\x", ".\\a.exe"}, ".\\a.exe"), "begins with two separators",
       true},
      {"a device", archive({".\\a.exe", ".\\AUX"}, ".\\a.exe"), "the name \"AUX\" is reserved for a device",
       true},
      {"a device folder", archive({".\\a.exe", ".\\com1\\x"}, ".\\a.exe"), "the name \"com1\" is reserved",
       true},
      {"a NUL in a path", archive({".\\a.exe", nul_path}, ".\\a.exe"),
       "record 2 (\".\\\\a\\u{0}b.txt\"): it holds the control character U+0000", true},
      {"bytes that are not UTF-8", archive({".\\a.exe", ".\\\xFF.txt"}, ".\\a.exe"), "U+FFFD", true},
      {"a trailing dot", archive({".\\a.exe", ".\\x."}, ".\\a.exe"), "ends in a dot or a space", true},
      {"a batch file to launch", archive({".\\run.bat"}, ".\\run.bat"),
       "launch path \".\\run.bat\": the name \"run.bat\" is a batch file", true},
      {"zero padding after the launch path", archive({".\\a.exe"}, padded_launch),
       "launch path \".\\\\a.exe\\u{0}\\u{0}\\u{0}\\u{0}\": it holds the control character U+0000", true},
      {"case twins", archive({".\\a.exe", ".\\foo.txt", ".\\Foo.txt"}, ".\\a.exe"),
       "record 3 (.\\Foo.txt): differs only in letter case from record 2 (.\\foo.txt)", false},
      {"case twins beyond ASCII", archive({".\\a.exe", ".\\\xC3\xA9", ".\\\xC3\x89"}, ".\\a.exe"),
       "differs only in letter case from record 2", false},
      {"one file in two spellings", archive({".\\a.exe", ".\\d\\x", "d/./x"}, ".\\a.exe"),
       "record 3 (d/./x): names the same file as record 2 (.\\d\\x)", false},
      {"a file beside a folder of its name", archive({".\\a.exe", ".\\a", ".\\a\\b"}, ".\\a.exe"),
       "record 3 (.\\a\\b): puts a folder where record 2 (.\\a) has a file of the same name", false},
      {"a folder, then a file of its name in another case",
       archive({".\\a.exe", ".\\D\\b", ".\\d"}, ".\\a.exe"),
       "record 3 (.\\d): is a file where record 2 (.\\D\\b) has a folder of the same name", false},
      {"an 8.3 alias after its long name",
       archive({".\\a.exe", ".\\longname.txt", ".\\LONGNA~1.TXT"}, ".\\a.exe"),
       "record 3 (.\\LONGNA~1.TXT): its name \"LONGNA~1.TXT\" may be the 8.3 short name Windows gives to "
       "\"longname.txt\" of record 2",
       false},
      {"an 8.3 alias before its long name",
       archive({".\\a.exe", ".\\d\\PROGRA~2", ".\\D\\Program Files\\x"}, ".\\a.exe"),
       "record 3 (.\\D\\Program Files\\x): Windows may give its name \"Program Files\" the 8.3 short name "
       "\"PROGRA~2\" of record 2",
       false},
      {"a launch path naming no record", archive({".\\a.exe"}, ".\\b.exe"), "names no record", false},
      {"a launch path naming a folder", archive({".\\bin\\a.exe"}, ".\\bin"), "names no record", false},

      {"a leading backslash", archive({"\\a.exe", "\\data\\x"}, "\\a.exe"), "", false},
      {"forward slashes", archive({"./a.exe", "data/x"}, ".\\a.exe"), "", false},
      {"one folder in two letter cases", archive({".\\a.exe", ".\\Data\\x", ".\\data\\y"}, ".\\a.exe"), "",
       false},
      {"a launch path in another letter case", archive({".\\bin\\App.exe"}, ".\\BIN\\app.EXE"), "", false},
      {"an 8.3 alias of nothing here",
       archive({".\\a.exe", ".\\LONGNA~1.TXT", ".\\longname.doc"}, ".\\a.exe"), "", false},
  };
  TempTree tree;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = tree.root() / "case.bin";
    write_bytes(file, c.archive);
    CliResult verify = expect_verify_says(file, c.fault);
    // Stays empty when validate_index accepts the index, which tells acceptance from a refusal
    // with any text.
    std::optional<std::string> launcher_report;
    try {
      validate_index(BinReader(c.archive).read_index());
    } catch (const FatalReport& report) {
      launcher_report = report.text;
    }
    // Must hold before the reasons are compared. It fails in both directions: when the launcher
    // takes what the row says it refuses, and the reverse.
    ASSERT_EQ(launcher_report.has_value(), c.launcher_refuses) << launcher_report.value_or("accepted");
    if (launcher_report) {
      // The same reason, after "is refused: " and before the place.
      std::string reason = launcher_report->substr(launcher_report->find(" is refused: ") + 13);
      // Cuts off the place, leaving only the reason. For "climbs out" that is: a ".." part leaves
      // the install folder. The 13 above is the length of " is refused: ".
      reason.resize(reason.rfind(" at bin_reader ("));
      // The colon before and the line break after make this a match of the whole reason, not of a
      // part of it.
      EXPECT_NE(verify.err.find(": " + reason + "\n"), std::string::npos) << verify.err << reason;
    }
  }
}

// The characters that forge or hide lines where a name is shown, with the
// escaped form every report gives them in.
struct Misleading {
  const char* utf8;
  const char* name;     // as a reason names it
  const char* escaped;  // as a quoted path shows it
};
const Misleading MISLEADING[] = {
    {"\u2028", "U+2028", "\\u{2028}"}, {"\u2029", "U+2029", "\\u{2029}"}, {"\u202A", "U+202A", "\\u{202a}"},
    {"\u202B", "U+202B", "\\u{202b}"}, {"\u202C", "U+202C", "\\u{202c}"}, {"\u202D", "U+202D", "\\u{202d}"},
    {"\u202E", "U+202E", "\\u{202e}"}, {"\u2066", "U+2066", "\\u{2066}"}, {"\u2067", "U+2067", "\\u{2067}"},
    {"\u2068", "U+2068", "\\u{2068}"}, {"\u2069", "U+2069", "\\u{2069}"}, {"\uFEFF", "U+FEFF", "\\u{feff}"},
    {"\u061C", "U+061C", "\\u{61c}"},  {"\u200E", "U+200E", "\\u{200e}"}, {"\u200F", "U+200F", "\\u{200f}"},
};

// An archive made elsewhere with such a name: a launcher installs it (the
// name is one Windows stores), verify reports it naming the record, at the
// start, in the middle and at the end of a file name, in a folder name, and
// in the launch path. The joiners emoji and real words need pass.
TEST(ArchiveWriter, VerifyReportsNamesThatForgeOrHideLines) {
  const Bytes content = random_bytes(300, 22);
  const Bytes stream = brotli_stream(content);
  const std::string digest = digest_of(content);
  auto archive = [&](std::vector<std::string> paths, std::string_view launch) {
    std::vector<HandRecord> records;
    for (std::string& path : paths) records.push_back({std::move(path), stream, digest});
    return hand_archive(records, launch);
  };
  TempTree tree;
  const fs::path file = tree.root() / "case.bin";
  for (const Misleading& m : MISLEADING) {
    const std::string c = m.utf8, e = m.escaped;
    struct Case {
      const char* where;
      Bytes archive;
      std::string fault;
    };
    const Case cases[] = {
        {"start", archive({".\\a.exe", ".\\" + c + "x.txt"}, ".\\a.exe"),
         "record 2 (\".\\\\" + e + "x.txt\"): it holds " + m.name + ", "},
        {"middle", archive({".\\a.exe", ".\\skip " + c + "executing C.txt"}, ".\\a.exe"),
         "record 2 (\".\\\\skip " + e + "executing C.txt\"): it holds " + m.name + ", "},
        {"end", archive({".\\a.exe", ".\\report.txt" + c}, ".\\a.exe"),
         "record 2 (\".\\\\report.txt" + e + "\"): it holds " + m.name + ", "},
        {"folder", archive({".\\a.exe", ".\\data" + c + "\\x.txt"}, ".\\a.exe"),
         "record 2 (\".\\\\data" + e + "\\\\x.txt\"): it holds " + m.name + ", "},
        {"launch path", archive({".\\report" + c + "txt.exe"}, ".\\report" + c + "txt.exe"),
         "record 1 (\".\\\\report" + e + "txt.exe\"): it holds " + m.name + ", "},
        {"launch path only", archive({".\\a.exe"}, ".\\a" + c + ".exe"),
         "launch path \".\\\\a" + e + ".exe\": it holds " + m.name + ", "},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(m.name) + " " + k.where);
      write_bytes(file, k.archive);
      expect_verify_says(file, k.fault);
      EXPECT_NO_THROW(validate_index(BinReader(k.archive).read_index()));
    }
  }
  for (const char* joiner : {"\u200C", "\u200D"}) {
    SCOPED_TRACE(joiner);
    const std::string launch = std::string(".\\a") + joiner + ".exe";
    write_bytes(file, archive({launch, std::string(".\\\xF0\x9F\x91\xA9") + joiner + "\xF0\x9F\x92\xBB.txt",
                               std::string(".\\mi") + joiner + "r.txt"},
                              launch));
    expect_verify_says(file, "");
  }
}

// list shows every record, a hostile path escaped (no control character
// reaches the terminal) and followed by the reason a launcher refuses it.
TEST(ArchiveWriter, ListShowsARefusedPathEscapedWithItsReason) {
  const Bytes content = random_bytes(100, 22);
  const std::string digest = digest_of(content);
  // Both records and the launch path hold a control character. ESC [2J would clear the screen of a
  // terminal that received it raw.
  const Bytes archive = hand_archive(
      {{std::string(".\\a\0b", 5), brotli_stream(content), digest}, {".\\\x1B[2Jred", brotli_stream(content), digest}},
      std::string(".\\a\0", 4));
  TempTree tree;
  fs::path file = tree.root() / "hostile.bin";
  write_bytes(file, archive);
  CliResult list = run_cli({"list", file.string()});
  // list only shows what is there, so refused paths do not make it fail; that is left to verify.
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("  \".\\\\a\\u{0}b\"  (a launcher refuses this path: it holds the control "
                          "character U+0000)\n"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("  \".\\\\\\u{1b}[2Jred\"  (a launcher refuses this path"), std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("launch path: \".\\\\a\\u{0}\"  (a launcher refuses"), std::string::npos) << list.out;
  // The explicit length keeps the NUL in the set of characters searched for; without it the set
  // would be empty and the check would pass on any output.
  EXPECT_EQ(list.out.find_first_of(std::string("\0\x1B", 2)), std::string::npos) << list.out;
}

// The launcher's decoder and verify's take the same streams as valid.
TEST(ArchiveWriter, TheLauncherAndVerifyDecodeAlike) {
  // Both decoders have to agree, or verify would pass an archive that the launcher cannot unpack,
  // or refuse one that it can.
  const Bytes content = random_bytes(20000, 5);
  const Bytes good = brotli_stream(content);
  // Applies one change to a fresh copy, so good itself stays intact for the other rows.
  auto changed = [&](auto change) {
    Bytes stream = good;
    change(stream);
    return stream;
  };
  // Empty content and no bytes are different cases: content of length zero still has a stream of
  // at least one byte, while no bytes at all is a stream cut short.
  const struct {
    const char* name;
    Bytes stream;
    bool valid;
  } cases[] = {
      {"good", good, true},
      {"empty content", brotli_stream({}), true},
      {"a byte after the end", changed([](Bytes& s) { s.push_back(0); }), false},
      {"a second stream after the end",
       changed([&](Bytes& s) { s.insert(s.end(), good.begin(), good.end()); }), false},
      {"cut short", changed([](Bytes& s) { s.pop_back(); }), false},
      {"no bytes", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The digest is left empty, so the outcome depends on decoding alone. The entry only borrows
    // the bytes of c.stream.
    FileEntry entry{{}, ByteView(c.stream.data(), c.stream.size()), ".\\x"};
    EXPECT_EQ(decompress_entry(entry).has_value(), c.valid);
    EXPECT_EQ(check_stream(entry.data).status == StreamCheck::Status::ok, c.valid);
  }
}

// pack refuses a launch path that is no 64-bit Windows program or that a
// launcher would refuse, naming it, before it compresses anything: here a
// file of the tree that compression would refuse is never reached.
TEST(ArchiveWriter, PackTakesOnlyAProgramToLaunch) {
  // Returns a valid program with one byte replaced. Its PE header starts at offset 64, so the
  // offsets below count from there: 4 is the machine type, 22 and 23 are the two bytes of the
  // characteristics.
  auto with = [](std::size_t at, std::uint8_t value) {
    Bytes program = windows_program();
    program[at] = value;
    return program;
  };
  // The type is stored low byte first: 0x014C becomes 0x4C at offset 68 and 0x01 at offset 69.
  auto machine = [&](std::uint16_t type) {
    Bytes program = with(64 + 4, static_cast<std::uint8_t>(type));
    program[64 + 5] = static_cast<std::uint8_t>(type >> 8);
    return program;
  };
  // The DLL row sets the high byte of the characteristics to 0x20, which is the DLL flag 0x2000.
  // The row after it sets the low byte to 0x20, which leaves out the executable-image flag 0x0002.
  // In the MZ rows, 0x3C and 0x3D are the low bytes of the pointer to the PE header.
  const struct {
    const char* name;
    std::string launch;  // the file under app/ and the --launch setting
    Bytes content;
    const char* why;
  } cases[] = {
      {"a text file", "data/words.txt", Bytes{'w', 'o', 'r', 'd', 's', '\n'},
       "does not begin with the \"MZ\""},
      {"an empty file", "corvanta.exe", {}, "does not begin with the \"MZ\""},
      {"no PE header where MZ points", "corvanta.exe", with(0x3C, 0x50), "no \"PE\" header"},
      {"MZ pointing past the end", "corvanta.exe", with(0x3D, 0x70), "no \"PE\" header"},
      {"a 32-bit program", "corvanta.exe", machine(0x014C), "built for machine 0x014C, not for x64"},
      {"an ARM64 program", "corvanta.exe", machine(0xAA64), "built for machine 0xAA64, not for x64"},
      {"a DLL", "corvanta.exe", with(64 + 23, 0x20), "is a DLL"},
      {"not an executable image", "corvanta.exe", with(64 + 22, 0x20), "not marked as an executable image"},
      {"a batch file", "run.bat", windows_program(), "is a batch file"},
      {"a batch file in capitals", "bin/RUN.CMD", windows_program(), "is a batch file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each row, so the program of an earlier row is not left beside the next one.
    TempTree tree;
    tree.file("app/" + c.launch, c.content);
    tree.file("app/data/noise.bin", random_bytes(4096, 7));
    fs::path output = tree.root() / "out.bin";
    PackSettings settings;
    settings.launch_path = c.launch;
    // The 4096 bytes of noise cannot shrink to 1000, so compressing first would give an error
    // about noise.bin and fail the prefix check below.
    settings.max_stream_bytes = 1000;  // the noise would be refused once compressed
    std::string error;
    try {
      write_archive(scan_tree(tree.root() / "app"), settings, output);
    } catch (const PackError& e) {
      error = e.what();
    }
    // If nothing was thrown, error is empty and this fails too, so no separate check for a missing
    // exception is needed.
    EXPECT_EQ(error.rfind("--launch " + c.launch + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    // The two batch rows are refused for their name, whatever they contain, so their message need
    // not give the file's full path.
    if (!c.launch.ends_with(".bat") && !c.launch.ends_with(".CMD")) {  // the file itself is named
      EXPECT_NE(error.find((tree.root() / "app" / c.launch).string()), std::string::npos) << error;
    }
    // A refusal must not leave a partial archive behind.
    EXPECT_FALSE(fs::exists(output));
  }
}

TEST(ArchiveWriter, VerifyCatchesAFlippedByteInAPackedArchive) {
  TempTree tree;
  tree.file("app/corvanta.exe", windows_program(random_bytes(1000, 1)));
  tree.file("app/data/big.bin", random_bytes(300000, 2));
  fs::path out = tree.root() / "out.bin";
  ASSERT_EQ(run_cli({"pack", (tree.root() / "app").string(), "-o", out.string(), "--quality", "4"}).status,
            0);
  Bytes bytes = read_bytes(out);
  ArchiveIndex index = BinReader(bytes).read_index();
  const FileEntry& big = index.entries.at(1);
  // The data is a view into bytes, so subtracting the pointers gives the stream's offset in the
  // archive; half its length more lands in the middle of the stream, away from paths and digests.
  std::size_t at = static_cast<std::size_t>(big.data.data() - bytes.data()) + big.data.size() / 2;
  // Tries the lowest and the highest bit, each on a new copy of the intact archive so that the two
  // changes do not add up.
  for (std::uint8_t mask : {0x01, 0x80}) {
    Bytes damaged = bytes;
    damaged[at] ^= mask;
    write_bytes(out, damaged);
    CliResult verify = run_cli({"verify", out.string()});
    EXPECT_EQ(verify.status, 1);
    // Messages count records from 1, so entries.at(1) is record 2.
    EXPECT_NE(verify.err.find("record 2 (.\\data\\big.bin): "), std::string::npos) << verify.err;
  }
}

TEST(ArchiveWriter, TheProgramReportsAndExits) {
  TempTree tree;
  tree.file("app/corvanta.exe");
  tree.file("app/bad:name");
  tree.folder("app/nothing");
  fs::path out = tree.root() / "out.bin";

  CliResult refused = run_program({"pack", (tree.root() / "app").string(), "-o", out.string()}, tree.root());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.rfind("corvanta-pack: " + (tree.root() / "app" / "bad:name").string() + ": ", 0), 0u)
      << refused.err;
  EXPECT_FALSE(fs::exists(out));

  fs::remove(tree.root() / "app/bad:name");
  CliResult packed = run_program({"pack", (tree.root() / "app").string(), "-o", out.string()}, tree.root());
  EXPECT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(without_summary(packed.err, out),
            "corvanta-pack: warning: " + (tree.root() / "app" / "nothing").string() +
                ": folder holds no files; the archive cannot hold an empty folder, so it is left out\n");
  CliResult verified = run_program({"verify", out.string()}, tree.root());
  EXPECT_EQ(verified.status, 0) << verified.err;

  CliResult help = run_program({"--help"}, tree.root());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("corvanta-pack pack APP_DIR -o ARCHIVE"), std::string::npos);

  struct Usage {
    std::vector<std::string> args;
    const char* why;
  };
  const Usage usages[] = {
      {{}, "usage:"},
      {{"unpack", "x"}, "unknown command"},
      {{"pack", "app"}, "-o ARCHIVE is missing"},
      {{"pack", "-o", "x"}, "APP_DIR is missing"},
      {{"pack", "a", "b", "-o", "x"}, "one APP_DIR only"},
      {{"pack", "a", "-o", "x", "--jobs", "0"}, "at least one job"},
      {{"pack", "a", "-o", "x", "--quality", "high"}, "not a whole number"},
      {{"pack", "a", "-o"}, "-o: needs a value"},
      {{"list", "x", "--launch", "y"}, "unknown option \"--launch\""},
  };
  for (const Usage& u : usages) {
    CliResult r = run_program(u.args, tree.root());
    EXPECT_EQ(r.status, 2) << testing::PrintToString(u.args);
    EXPECT_NE(r.err.find(u.why), std::string::npos) << r.err;
  }
  CliResult quality = run_program(
      {"pack", (tree.root() / "app").string(), "-o", out.string(), "--quality", "12"}, tree.root());
  EXPECT_EQ(quality.status, 2);  // a value refused while reading the command line
  EXPECT_NE(quality.err.find("--quality 12: must lie between 0 and 11"), std::string::npos) << quality.err;
}

}  // namespace
}  // namespace corvanta::pack::test
