// The packer's archives: pack -> list -> verify round trips, byte-identical
// output whatever the number of jobs, the encoder settings, and verify
// finding each kind of damage.
#include <gtest/gtest.h>

#include "archive_check.hpp"
#include "bin_reader.hpp"
#include "md5.hpp"
#include "pack_test_tree.hpp"

namespace corvanta::pack::test {
namespace {

std::string digest_of(const Bytes& content) { return std::string(as_string_view(md5_hex(content))); }

// A line of `list` for one record: compressed size, unpacked size, digest, path.
bool lists_record(const std::string& listing, const std::string& path, std::size_t unpacked,
                  const Bytes& content) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string compressed, size, digest, listed_path;
    fields >> compressed >> size >> digest >> listed_path;
    if (listed_path == path) return size == std::to_string(unpacked) && digest == digest_of(content);
  }
  return false;
}

TEST(PackArchive, PackListVerifyRoundTrip) {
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
  EXPECT_EQ(pack.err, "");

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

TEST(PackArchive, SameBytesWhateverTheNumberOfJobs) {
  TempTree tree;
  for (int i = 0; i < 24; ++i) {
    std::string text(static_cast<std::size_t>(i * 997), 'a' + i % 26);
    Bytes content = random_bytes(static_cast<std::size_t>(i * 1531), static_cast<std::uint64_t>(i));
    content.insert(content.end(), text.begin(), text.end());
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
  EXPECT_GT(outputs[0].size(), 200000u);
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(outputs[0], outputs[2]);
}

TEST(PackArchive, QualityAndWindowReachTheEncoder) {
  TempTree tree;
  // A 64 KiB block of noise three times over: only a window wider than
  // 64 KiB finds the repeats.
  Bytes block = random_bytes(1 << 16, 11), content;
  for (int i = 0; i < 3; ++i) content.insert(content.end(), block.begin(), block.end());
  tree.file("app/corvanta.exe", windows_program(content));
  auto packed_size = [&](std::vector<std::string> options) {
    fs::path out = tree.root() / "out.bin";
    std::vector<std::string> args = {"pack", (tree.root() / "app").string(), "-o", out.string()};
    args.insert(args.end(), options.begin(), options.end());
    CliResult pack = run_cli(args);
    EXPECT_EQ(pack.status, 0) << pack.err;
    return BinReader(read_bytes(out)).read_index().entries.at(0).data.size();
  };
  std::size_t wide = packed_size({"--window", "22", "--quality", "5"});
  std::size_t narrow = packed_size({"--window=16", "--quality=5"});
  EXPECT_LT(wide, block.size() + 1000);
  EXPECT_GT(narrow, 2 * block.size());
  EXPECT_NE(packed_size({"--quality", "0"}), packed_size({"--quality", "2"}));
}

TEST(PackArchive, LaunchPathIsNormalised) {
  TempTree tree;
  tree.file("app/bin/App.exe");
  fs::path out = tree.root() / "out.bin";
  CliResult pack =
      run_cli({"pack", (tree.root() / "app").string(), "-o", out.string(), "--launch", "bin/App.exe"});
  ASSERT_EQ(pack.status, 0) << pack.err;
  EXPECT_EQ(BinReader(read_bytes(out)).read_index().launch_path, ".\\bin\\App.exe");
}

// What verify says about archives with one fault each.
TEST(PackArchive, VerifyNamesTheFirstFault) {
  const Bytes content = random_bytes(3000, 8);
  const Bytes stream = brotli(content);
  const std::string digest = digest_of(content);
  const HandRecord good{".\\a.bin", stream, digest};
  auto with_stream = [&](Bytes s) { return HandRecord{".\\b.bin", std::move(s), digest}; };
  Bytes flipped = stream;
  flipped[flipped.size() / 2] ^= 0x40;
  Bytes trailing = stream;
  trailing.push_back(0);
  Bytes cut(stream.begin(), stream.end() - 5);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string wrong = digest;
  wrong[31] = wrong[31] == '0' ? '1' : '0';
  Bytes large_window = [&] {
    Bytes out(BrotliEncoderMaxCompressedSize(content.size()) + 64);
    BrotliEncoderState* s = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(s, BROTLI_PARAM_LARGE_WINDOW, 1);
    BrotliEncoderSetParameter(s, BROTLI_PARAM_LGWIN, 26);
    std::size_t in_left = content.size(), out_left = out.size();
    const std::uint8_t* in = content.data();
    std::uint8_t* next = out.data();
    BrotliEncoderCompressStream(s, BROTLI_OPERATION_FINISH, &in_left, &in, &out_left, &next, nullptr);
    BrotliEncoderDestroyInstance(s);
    out.resize(out.size() - out_left);
    return out;
  }();

  struct Case {
    const char* name;
    Bytes archive;
    std::string fault;  // empty: verify passes
  };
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
         a[0] = 'C';
         return a;
       }(),
       "bin file is not valid!"},
      {"closing tag missing",
       [&] {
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
    CliResult verify = run_cli({"verify", file.string()});
    if (c.fault.empty()) {
      EXPECT_EQ(verify.status, 0) << verify.err;
    } else {
      EXPECT_EQ(verify.status, 1);
      EXPECT_EQ(verify.err.rfind("corvanta-pack: " + file.string() + ": ", 0), 0u) << verify.err;
      EXPECT_NE(verify.err.find(c.fault), std::string::npos) << verify.err;
    }
  }
}

TEST(PackArchive, VerifyCatchesAFlippedByteInAPackedArchive) {
  TempTree tree;
  tree.file("app/corvanta.exe", windows_program(random_bytes(1000, 1)));
  tree.file("app/data/big.bin", random_bytes(300000, 2));
  fs::path out = tree.root() / "out.bin";
  ASSERT_EQ(run_cli({"pack", (tree.root() / "app").string(), "-o", out.string(), "--quality", "4"}).status,
            0);
  Bytes bytes = read_bytes(out);
  ArchiveIndex index = BinReader(bytes).read_index();
  const FileEntry& big = index.entries.at(1);
  std::size_t at = static_cast<std::size_t>(big.data.data() - bytes.data()) + big.data.size() / 2;
  for (std::uint8_t mask : {0x01, 0x80}) {
    Bytes damaged = bytes;
    damaged[at] ^= mask;
    write_bytes(out, damaged);
    CliResult verify = run_cli({"verify", out.string()});
    EXPECT_EQ(verify.status, 1);
    EXPECT_NE(verify.err.find("record 2 (.\\data\\big.bin): "), std::string::npos) << verify.err;
  }
}

TEST(PackArchive, TheProgramReportsAndExits) {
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
  EXPECT_EQ(packed.err,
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
  EXPECT_EQ(quality.status, 1);
  EXPECT_NE(quality.err.find("--quality 12: must lie between 0 and 11"), std::string::npos) << quality.err;
}

}  // namespace
}  // namespace corvanta::pack::test
