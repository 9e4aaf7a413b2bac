// corvanta-pack launcher: its options and refusals, output written whole or
// not at all, an archive embedded byte for byte, the same bytes from the
// same inputs, SOURCE_DATE_EPOCH, and the stub found beside the installed
// program.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <sstream>
#include <tuple>

#include "icon_test_image.hpp"
#include "launcher_defaults.hpp"
#include "embedded_archive.hpp"
#include "pe_image.hpp"
#include "pe_test_image.hpp"
#include "text.hpp"

namespace corvanta::pack::test {
namespace {

// A shell command line, its standard output and error captured.
CliResult shell(const std::string& command, const fs::path& scratch) {
  // Standard error goes to a file because popen's pipe carries standard output alone. The
  // redirection is added at the end of the command, so it applies to the last program named there,
  // and the file lives in the caller's scratch folder, which must be writable.
  const fs::path err_file = scratch / "shell-stderr.txt";
  // The status stays -1 when popen fails or the command is ended by a signal, so neither can be
  // mistaken for an exit code of the program.
  CliResult result{-1, {}, {}};
  if (std::FILE* pipe = ::popen((command + " 2>'" + err_file.string() + "'").c_str(), "r")) {
    char buffer[4096];
    // The bytes are appended by count, so output holding zero bytes is kept whole. The loop ends
    // when fread returns 0, at the end of the pipe.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) != 0;) result.out.append(buffer, n);
    // pclose waits for the command to end, which is why the error file is read after it and not
    // before.
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const Bytes err = read_bytes(err_file);
  result.err.assign(err.begin(), err.end());
  fs::remove(err_file);
  return result;
}

// Wraps a path in single quotes so that spaces and dollar signs reach the program unchanged. A
// path that itself holds a single quote would end the quoting early, so the test folders must not
// contain one.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Gives each test its own folder tree with a stub, a small application and an empty output folder.
// Many tests judge a run by the names left in out_dir, so a test that puts files there must remove
// them or expect them.
class LauncherCommand : public ::testing::Test {
 protected:
  // Runs before each test of the fixture. The application has one file at its top and one in a
  // subfolder, so packed paths with a separator are covered; the five bytes of readme.txt are
  // compared again in the test on outputs that are inputs.
  void SetUp() override {
    stub = tree.file("stub.exe", stub_image());
    app = tree.folder("app");
    tree.file("app/corvanta.exe", windows_program(random_bytes(3000, 1)));
    tree.file("app/data/readme.txt", "hello");
    out_dir = tree.folder("out");
  }
  // Runs the launcher command with the fixture's stub and quality 1 placed before the caller's
  // arguments. Tests that embed a ready archive call run_cli instead, since --quality is refused
  // together with --archive, and so do tests that bring a stub of their own.
  CliResult launcher(std::vector<std::string> args) {
    args.insert(args.begin(), {"launcher", "--stub", stub.string(), "--quality", "1"});
    return run_cli(args);
  }
  TempTree tree;
  fs::path stub, app, out_dir;
};

TEST_F(LauncherCommand, PacksAFolderIntoALauncherThatListsAndVerifies) {
  const fs::path out = out_dir / "Tool.exe";
  const CliResult result = launcher({app.string(), "-o", out.string(), "--launch", "./corvanta.exe"});
  ASSERT_EQ(result.status, 0) << result.err;
  // One note, and only when no --install-folder was given.
  EXPECT_EQ(without_summary(result.err, out),
            "corvanta-pack: note: without --install-folder the launcher installs into %LOCALAPPDATA%\\corvanta, "
            "which it shares with every other launcher built so (and a --silent-install start of any of them "
            "removes the others' files); give --install-folder NAME to keep the application apart\n");
  const CliResult own = launcher({app.string(), "-o", (out_dir / "Own.exe").string(), "--install-folder", "Tool"});
  ASSERT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(without_summary(own.err, out_dir / "Own.exe"), "");
  fs::remove(out_dir / "Own.exe");
  EXPECT_EQ(names_in(out_dir), std::vector<std::string>{"Tool.exe"});  // the archive beside it is gone
  EXPECT_EQ(run_cli({"verify", out.string()}).status, 0);
  const CliResult listed = run_cli({"list", out.string()});
  EXPECT_NE(listed.out.find(".\\data\\readme.txt"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("launch path: .\\corvanta.exe"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR) << "executable, as a linker leaves it";
}

// Uses 14 bytes that are plainly no archive. Making the launcher succeeds and returns the same
// bytes, while verify on the result fails, so the check of the archive's content belongs to verify
// and not to the embedding.
TEST_F(LauncherCommand, EmbedsAnArchiveByteForByteUnchecked) {
  const Bytes archive = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'};
  const fs::path file = tree.file("odd.bin", archive), out = out_dir / "odd.exe";
  const CliResult result =
      run_cli({"launcher", "--archive", file.string(), "-o", out.string(), "--stub", stub.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  const Bytes image = read_bytes(out);
  ByteView found = archive_in_file(image);
  EXPECT_EQ(Bytes(found.begin(), found.end()), archive);
  EXPECT_NE(run_cli({"verify", out.string()}).status, 0);
  // A launcher given as the archive would make a launcher that carries a
  // whole program where its archive belongs.
  const fs::path again = out_dir / "again.exe";
  // The launcher just made serves as the archive. The refusal has status 1, names the option with
  // its path, and must come without again.exe being created.
  const CliResult nested = run_cli({"launcher", "--archive", out.string(), "-o", again.string(), "--stub", stub.string()});
  EXPECT_EQ(nested.status, 1);
  EXPECT_NE(nested.err.find("--archive " + out.string() + ": is a Windows program (a launcher?), not an archive"),
            std::string::npos)
      << nested.err;
  EXPECT_FALSE(fs::exists(again));
}

// Compares whole files made under different conditions. Folder, depth of path and number of jobs
// must leave no trace in the bytes.
TEST_F(LauncherCommand, SameInputsSameBytesWhereverMade) {
  // Both outputs carry the same file name on purpose, since the name goes into the version block
  // and would make the files differ.
  const fs::path a = tree.folder("a") / "Same.exe", b = tree.folder("b/deeper") / "Same.exe";
  ASSERT_EQ(launcher({app.string(), "-o", a.string(), "--jobs", "1"}).status, 0);
  // The second run also gives --version 1.0 where the first gives none. Equal bytes therefore show
  // as well that 1.0 is what a launcher carries by default.
  ASSERT_EQ(launcher({app.string(), "-o", b.string(), "--jobs", "3", "--version", "1.0"}).status, 0);
  EXPECT_EQ(read_bytes(a), read_bytes(b));
  // The file name is part of the content: it is the version block's OriginalFilename.
  const fs::path c = tree.folder("c") / "Other.exe";
  ASSERT_EQ(launcher({app.string(), "-o", c.string()}).status, 0);
  EXPECT_NE(read_bytes(a), read_bytes(c));
}

// Covers mistakes in the command line itself, which exit with 2, unlike refusals of a value or a
// file, which exit with 1. run_cli is used directly, so the options under test are the ones
// written in each case.
TEST_F(LauncherCommand, UsageErrors) {
  // The archive exists and the output folder is writable, so a case can fail for its arguments
  // alone and not for a missing file.
  const fs::path archive = tree.file("a.bin", "corvanta"), out = out_dir / "x.exe";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"launcher", app.string()}, "launcher: -o OUT.exe is missing"},
      {{"launcher", "-o", out.string()}, "launcher: APP_DIR (or --archive FILE) is missing"},
      {{"launcher", app.string(), "--archive", archive.string(), "-o", out.string()},
       "launcher: give APP_DIR or --archive FILE, not both"},
      {{"launcher", "--archive", archive.string(), "--quality", "5", "-o", out.string()},
       "--quality: only for packing APP_DIR"},
      {{"launcher", "--archive", archive.string(), "--launch", "x.exe", "-o", out.string()},
       "--launch: only for packing APP_DIR"},
      {{"launcher", app.string(), "-o", out.string(), "--sign"}, "unknown option \"--sign\" for launcher"},
      {{"launcher", app.string(), app.string(), "-o", out.string()}, "one APP_DIR only"},
      {{"launcher", app.string(), "-o", out.string(), "--jobs", "0"}, "--jobs 0: at least one job is needed"},
      {{"launcher", app.string(), "-o", out.string(), "--quality", "high"},
       "--quality high: not a whole number"},
      {{"launcher", app.string(), "-o"}, "-o: needs a value"},
  };
  // The message is searched for inside the error text, and the pointer to the command's help must
  // be there too, so a new usage error in this table needs both.
  for (const auto& [args, message] : cases) {
    const CliResult result = run_cli(args);
    EXPECT_EQ(result.status, 2) << message;
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("(see corvanta-pack launcher --help)"), std::string::npos);
  }
  // Checked once after the loop: a file left by one of the cases would still be there.
  EXPECT_TRUE(names_in(out_dir).empty());
}

// What a command's help offers, the command takes: each option listed, given
// with a value where the help shows one, is never an unknown option; and the
// tool's help names every command.
TEST(PackCommandLine, EveryOptionAHelpListsIsTakenByItsCommand) {
  const std::string general = run_cli({"--help"}).out;
  // Matches an option line of the help: two spaces, perhaps a short form such as "-o, ", then the
  // long name as group 1. Group 2 is a value name after exactly one space. A line "  --jobs N
  // text" gives "--jobs" and " N", while "  --no-cache  text" leaves group 2 unmatched because a
  // second space follows the first.
  const std::regex option_line("^  (?:-\\w, )?(--[a-z0-9-]+)( [^ ]+)?");
  for (const char* command : {"pack", "list", "verify", "info", "launcher", "extract", "diff"}) {
    // The leading line break and the trailing space tie the match to a whole command name at the
    // start of a help line, so a mention in running text or a longer name does not count.
    EXPECT_NE(general.find(std::string("\n  corvanta-pack ") + command + " "), std::string::npos) << command;
    std::istringstream help(run_cli({command, "--help"}).out);
    // Counts the options found. Without the check after the loop, a help text whose layout no
    // longer fits the pattern would pass with nothing tested.
    int listed = 0;
    for (std::string line; std::getline(help, line);) {
      std::smatch match;
      if (!std::regex_search(line, match, option_line)) continue;
      ++listed;
      std::vector<std::string> args{command, match[1]};
      // The value "1" merely fills the place of the argument, so that the option is not refused
      // for lacking one. Whether it suits the option does not matter here.
      if (match[2].matched) args.push_back("1");
      // The command gets no folder or file to work on, so it may well fail. The one outcome ruled
      // out is the complaint about an unknown option.
      const CliResult result = run_cli(args);
      EXPECT_EQ(result.err.find("unknown option"), std::string::npos) << command << " " << match[1] << ": " << result.err;
    }
    EXPECT_GT(listed, 0) << command;
  }
}

TEST_F(LauncherCommand, RefusalsLeaveNothingBehind) {
  const fs::path out = out_dir / "refused.exe";
  const fs::path not_icon = tree.file("not.ico", "plain text"), broken_stub = tree.file("broken.exe", "MZ");
  // A value refused as it is read is a usage error (2); a file that fails
  // its check a failure of the work (1).
  const std::vector<std::tuple<std::vector<std::string>, int, std::string>> cases = {
      {{"--version", "1.2.3.4.5"}, 2, "--version \"1.2.3.4.5\": give one to four numbers"},
      {{"--version", "1.70000"}, 2, "each number must be at most 65535"},
      {{"--icon", (tree.root() / "missing.ico").string()}, 1, "missing.ico: no such file"},
      {{"--icon", not_icon.string()}, 1, "not.ico: not an icon file"},
      {{"--product-name", "caf\xE9"}, 2, "--product-name: not valid UTF-8 text"},
      {{"--copyright", "\xFF"}, 2, "--copyright: not valid UTF-8 text"},
      {{"--install-folder", "a\\b"}, 2, "--install-folder \"a\\b\": not a folder name Windows can hold"},
      {{"--launch", "missing.exe"}, 1, "--launch missing.exe: names no file of the folder"},
      {{"--quality", "12"}, 2, "--quality 12: must lie between 0 and 11"},
  };
  for (const auto& [extra, status, message] : cases) {
    std::vector<std::string> args = {app.string(), "-o", out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const CliResult result = launcher(args);
    EXPECT_EQ(result.status, status) << message;
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    EXPECT_TRUE(names_in(out_dir).empty()) << message;
  }
  const CliResult bad_stub =
      run_cli({"launcher", app.string(), "-o", out.string(), "--stub", broken_stub.string()});
  EXPECT_EQ(bad_stub.status, 1);
  EXPECT_NE(bad_stub.err.find("broken.exe: not a valid PE image"), std::string::npos) << bad_stub.err;
  const CliResult inside = launcher({app.string(), "-o", (app / "self.exe").string()});
  EXPECT_EQ(inside.status, 1);
  EXPECT_NE(inside.err.find("lies inside APP_DIR"), std::string::npos);
  EXPECT_FALSE(fs::exists(app / "self.exe"));
  EXPECT_TRUE(names_in(out_dir).empty());
}

// An output that is one of the files the command reads would destroy it
// (the only copy of a signing key, the stub every later build needs): each
// is refused before anything is written, under its own path or another
// (a hard link), and keeps its bytes.
TEST_F(LauncherCommand, AnOutputThatIsAnInputIsRefusedAndTheInputKept) {
  const ByteView built_in = default_icon();
  // A usable icon, so that the run with it as output is refused for being the same file and not
  // for being a bad icon.
  const fs::path icon = tree.file("app.ico", Bytes(built_in.begin(), built_in.end()));
  const fs::path pkcs12 = tree.file("key.p12", "the only copy of the key");
  const fs::path password = tree.file("password.txt", "secret\n");
  // This archive is placed in the output folder on purpose and stays there, which is why the last
  // look into the folder expects base.bin and not an empty list.
  const fs::path archive = out_dir / "base.bin";
  ASSERT_EQ(run_cli({"pack", app.string(), "-o", archive.string(), "--quality", "1"}).status, 0);
  // The hard links are second names for one file. Comparing path texts would find them different,
  // so these cases pass only if the files themselves are compared.
  const fs::path other_name = tree.root() / "stub-again.exe";
  fs::create_hard_link(stub, other_name);
  // This link lies outside the application folder, so the rule against outputs inside APP_DIR does
  // not apply to it and the comparison with the packed files has to catch it.
  const fs::path packed_elsewhere = tree.root() / "readme-link.txt";
  fs::create_hard_link(app / "data/readme.txt", packed_elsewhere);
  // The key file holds plain text and not a real certificate. That is enough, because the cases
  // using it expect the refusal about the output and no attempt to sign.
  const std::vector<std::string> sign = {"--sign-pkcs12", pkcs12.string(), "--password-file", password.string()};
  // One output path, the input it collides with and the words that must name that input. Output
  // and input differ in the case of the linked stub, where the message names the stub by the path
  // given to --stub.
  struct Case {
    const char* name;
    fs::path output, input;
    std::vector<std::string> args;  // after -o OUTPUT
    std::string blamed;             // how the refusal names the input
  };
  const std::vector<Case> cases = {
      {"the stub", stub, stub, {}, "the stub " + stub.string()},
      {"the stub by another name", other_name, stub, {}, "the stub " + stub.string()},
      {"the icon", icon, icon, {"--icon", icon.string()}, "--icon " + icon.string()},
      {"the signing key", pkcs12, pkcs12, sign, "--sign-pkcs12 " + pkcs12.string()},
      {"the password file", password, password, sign, "--password-file " + password.string()},
      {"a file being packed, by a link outside the folder", packed_elsewhere, packed_elsewhere, {},
       (app / "data/readme.txt").string() + ", which is being packed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The input is read before the run and again after it, so a file that was truncated and then
    // refused is caught as well as one that was replaced.
    const Bytes before = read_bytes(c.input);
    std::vector<std::string> args = {app.string(), "-o", c.output.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliResult result = launcher(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.output.string() + ": is the same file as " + c.blamed), std::string::npos)
        << result.err;
    EXPECT_EQ(read_bytes(c.input), before);
  }
  // The same rule for --archive, without the helper because its --quality would be refused first
  // as a usage error.
  const CliResult embedded =
      run_cli({"launcher", "--stub", stub.string(), "--archive", archive.string(), "-o", archive.string()});
  EXPECT_EQ(embedded.status, 1);
  EXPECT_NE(embedded.err.find("is the same file as --archive " + archive.string()), std::string::npos)
      << embedded.err;
  // The pack command must keep the rule too: the output is another name of readme.txt, which is
  // being packed. The link is then read back and must still hold "hello".
  const CliResult packed = run_cli({"pack", app.string(), "-o", packed_elsewhere.string()});
  EXPECT_EQ(packed.status, 1);
  EXPECT_NE(packed.err.find("is the same file as " + (app / "data/readme.txt").string()), std::string::npos)
      << packed.err;
  EXPECT_EQ(read_bytes(packed_elsewhere), Bytes({'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(names_in(out_dir), std::vector<std::string>{"base.bin"});

  // The running program counts as an input too: a copy, so that a fault
  // here destroys only the copy.
  const fs::path program = tree.folder("tool") / "corvanta-pack";
  // copy_file carries the permissions over with the content, so the copy can be run.
  fs::copy_file(CORVANTA_PACK_EXECUTABLE, program);
  const Bytes tool = read_bytes(program);
  // The leading space separates each command from the quoted program put before it. Both commands
  // that write an output are tried against the program file.
  for (const std::string& command :
       {" pack " + quoted(app) + " -o " + quoted(program) + " --no-cache",
        " launcher " + quoted(app) + " -o " + quoted(program) + " --stub " + quoted(stub) + " --no-cache"}) {
    // Started through the shell by the path of the copy, so that the file given to -o really is
    // the program that is running.
    const CliResult self = shell(quoted(program) + command, tree.root());
    EXPECT_EQ(self.status, 1) << command;
    EXPECT_NE(self.err.find("is the same file as the running corvanta-pack " + program.string()),
              std::string::npos)
        << self.err;
    EXPECT_EQ(read_bytes(program), tool);
  }
}

// Builds icon files with one thing wrong in each and expects a message about that thing. An icon
// file is a 6-byte header, then 16-byte directory entries with the image's size at byte 8 and its
// offset at byte 12, then the images.
TEST_F(LauncherCommand, IconsWindowsCannotShowAreRefusedByWhatIsWrong) {
  const ByteView built_in = default_icon();  // the Corvanta icon: whole, several bitmap and PNG images
  const Bytes good(built_in.begin(), built_in.end());
  // Reads the first entry's offset field at byte 18: 6 for the header plus 12 within the entry.
  const std::size_t first_offset = get_le(good, 6 + 12, 4);
  Bytes junk_image = good;
  // Overwrites the first 8 bytes of the first image, which is the length of a PNG signature and
  // covers a bitmap's header size, so the image can be taken for neither.
  std::fill_n(junk_image.begin() + first_offset, 8, 'J');
  Bytes cursor = good;
  // Byte 2 holds the file's type, 1 for an icon and 2 for a cursor. The rest stays a good icon, so
  // the type alone leads to the refusal.
  cursor[2] = 2;
  // 65,535 entries, each pointing at the one bitmap after the directory.
  const Bytes bitmap = icon_bitmap(16, 16, 32);
  Bytes repeated = ico_file({{entry_fields(16, 16), bitmap}});
  // Grows the directory to 6 + 16 * 65535 = 1,048,566 bytes. The loop below writes all 16 bytes of
  // each entry and so covers the bitmap that first stood behind the single entry. With the bitmap
  // appended the file stays well below 4 MiB, so the number of images is what is refused.
  repeated.resize(6 + 16 * 0xFFFF);
  put_le(repeated, 4, 0xFFFF, 2);
  for (std::size_t i = 0; i < 0xFFFF; ++i) {
    std::copy_n(repeated.begin() + 6, 8, repeated.begin() + 6 + 16 * i);
    put_le(repeated, 6 + 16 * i + 8, bitmap.size(), 4);
    // The current size is the offset at which the bitmap will stand, which is why the bitmap may
    // be appended only after the loop.
    put_le(repeated, 6 + 16 * i + 12, repeated.size(), 4);
  }
  repeated.insert(repeated.end(), bitmap.begin(), bitmap.end());
  // A 16x16 bitmap inside the pixels of a 48x48 one, where the second entry points.
  Bytes outer = icon_bitmap(48, 48, 32);
  // A 48x48 image at 32 bits has 9216 bytes of colours from byte 40 on, so the 1128 bytes written
  // at 1000 lie within them and leave its header whole.
  std::copy(bitmap.begin(), bitmap.end(), outer.begin() + 1000);
  Bytes overlapping = ico_file({{entry_fields(48, 48), outer}, {entry_fields(16, 16), bitmap}});
  // The second entry's offset field stands at 6 + 16 + 12 = 34. The first image starts at 38,
  // after two entries, so the new offset is 1038 and the image ends at 1038 + 1128 = 2166, the
  // range the message gives.
  put_le(overlapping, 6 + 16 + 12, get_le(overlapping, 6 + 12, 4) + 1000, 4);
  // This PNG has 357 bytes: 8 of signature, 25 of IHDR, 312 of IDAT with its 300 bytes of data,
  // and 12 of IEND. Cutting 20 leaves 337 and ends inside the IDAT chunk; cutting 12 leaves 345
  // and takes away IEND exactly.
  const Bytes png = png_image(32, 32, 300);
  Bytes bad_crc = png;
  // One changed bit in the data leaves the lengths right and makes the stored CRC wrong.
  bad_crc[41 + 100] ^= 1;  // the IDAT chunk's data begins at 41, after the signature, IHDR and its head
  Bytes half_high = bitmap;
  // Byte 8 of a bitmap header is the height, which in an icon counts the colours and the mask
  // together: 32 for an image of 16x16.
  put_le(half_high, 8, 16, 4);  // the height of the colours alone
  Bytes three_bits = bitmap;
  // Byte 14 of the header is the number of bits per pixel, and 3 is not a depth a bitmap can have.
  put_le(three_bits, 14, 3, 2);
  // One image more than the 128 taken, and a 256x256 PNG past the 4 MiB taken.
  const std::vector<std::pair<IconEntryFields, Bytes>> many(129, {entry_fields(16, 16, 1), icon_bitmap(16, 16, 1)});
  // A directory entry has one byte for each side, so 256 is written as 0. The image data alone is
  // 4,194,304 bytes, and the headers around it take the file past the limit.
  const Bytes large = ico_file({{entry_fields(0, 0), png_image(256, 256, 4 << 20)}});
  const fs::path out = out_dir / "icon.exe";
  // The common start of the messages for files with one image. The sizes that follow in brackets
  // are those of the directory entry, even where the image itself says otherwise.
  const std::string image_1_of_1 = "not an icon file: image 1 of 1 ";
  // Two of the cut files are the good icon shortened: 12 bytes end in the middle of the first
  // entry, and 100 bytes missing at the end leave an image reaching past the file. The bitmap cut
  // to 40 bytes has just its header, where 16x16 at 32 bits needs 40 + 1024 + 64 = 1128.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0}, "is a PNG image, not an icon"},
      {Bytes{'B', 'M', 0, 0, 0, 0, 0, 0}, "is a BMP image, not an icon"},
      {cursor, "is a cursor (.cur), not an icon"},
      {Bytes{0, 0, 1, 0, 0, 0}, "holds no images"},
      {Bytes(good.begin(), good.begin() + 12), "ends inside that list"},
      {Bytes(good.begin(), good.end() - 100), "outside the file's"},
      {junk_image, "is neither a PNG nor a bitmap"},
      {repeated, "lists 65535 images, more than Windows uses (at most 128;"},
      {ico_file(many), "lists 129 images, more than Windows uses"},
      {large, "is " + std::to_string(large.size()) + " bytes, more than an icon needs (at most 4194304 bytes, 4 MiB"},
      {overlapping, "image 2 of 2 (16x16) shares bytes 1038 to 2166 with image 1"},
      {ico_file({{entry_fields(32, 32), Bytes(png.begin(), png.end() - 20)}}),
       image_1_of_1 + "(32x32) is a PNG whose IDAT chunk (300 bytes) runs past the image's 337 bytes"},
      {ico_file({{entry_fields(32, 32), Bytes(png.begin(), png.end() - 12)}}),
       image_1_of_1 + "(32x32) is a PNG cut short at byte 345 of its 345, before its IEND chunk"},
      {ico_file({{entry_fields(32, 32), bad_crc}}), image_1_of_1 + "(32x32) is a PNG whose IDAT chunk fails its CRC"},
      {ico_file({{entry_fields(48, 48), png}}),
       image_1_of_1 + "(48x48) is a PNG of 32x32, not the size its directory entry gives"},
      {ico_file({{entry_fields(16, 16), Bytes(bitmap.begin(), bitmap.begin() + 40)}}),
       image_1_of_1 + "(16x16) is a bitmap that needs 1128 bytes for its header, palette, colours and mask, "
                      "but its entry gives 40"},
      {ico_file({{entry_fields(16, 16), half_high}}),
       image_1_of_1 + "(16x16) is a bitmap 16 pixels high, not twice the 16 its directory entry gives"},
      {ico_file({{entry_fields(32, 16), bitmap}}),
       image_1_of_1 + "(32x16) is a bitmap 16 pixels wide, not the 32 its directory entry gives"},
      {ico_file({{entry_fields(16, 16), three_bits}}), image_1_of_1 + "(16x16) is a bitmap of 3 bits per pixel"},
  };
  for (const auto& [content, message] : cases) {
    const fs::path icon = tree.file("bad.ico", content);
    const CliResult result = launcher({app.string(), "-o", out.string(), "--icon", icon.string()});
    EXPECT_EQ(result.status, 1) << message;
    // rfind with position 0 succeeds only at the very start, so the error has to open with the
    // option, the path and the general reason before the particular one.
    EXPECT_EQ(result.err.rfind("corvanta-pack: --icon " + icon.string() + ": not an icon file: ", 0), 0u)
        << result.err;
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
  }
  EXPECT_TRUE(names_in(out_dir).empty());
}

TEST_F(LauncherCommand, VersionStringsWindowsWouldShowOtherwiseAreRefusedNamingTheOption) {
  const fs::path out = out_dir / "strings.exe";
  const std::vector<std::pair<std::string, std::string>> characters = {
      {"\t", "the control character U+0009"},
      {"\n", "the control character U+000A"},
      {"\x1b", "the control character U+001B"},
      {"\u202E", "U+202E, a bidirectional control"},
      {"\u2066", "U+2066, a bidirectional control"},
      {"\u2028", "U+2028, a line break"},
  };
  const std::vector<std::string> options = {"--product-name", "--description", "--company-name", "--copyright"};
  for (const std::string& option : options)
    for (const auto& [character, why] : characters) {
      const CliResult result = launcher({app.string(), "-o", out.string(), option, "Corvanta" + character + "exe"});
      EXPECT_EQ(result.status, 2) << option << ": " << why;  // a value refused: a usage error
      EXPECT_EQ(result.err.rfind("corvanta-pack: " + option + ": holds " + why + ", which ", 0), 0u) << result.err;
    }
  // OriginalFilename is OUT's name.
  for (const auto& [character, why] : characters) {
    if (character == "\n") continue;  // escaped as \n, below as \t
    const fs::path named = out_dir / ("Tool" + character + "exe.exe");
    const CliResult result = launcher({app.string(), "-o", named.string()});
    EXPECT_EQ(result.status, 2) << why;
    EXPECT_EQ(result.err.rfind("corvanta-pack: -o \"" + out_dir.string() + "/Tool", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("exe.exe\": the file name, which the version block carries as OriginalFilename, holds " +
                              why),
              std::string::npos)
        << result.err;
  }
  const CliResult tab = launcher({app.string(), "-o", (out_dir / "Tool\texe.exe").string()});
  EXPECT_NE(tab.err.find("/Tool\\texe.exe\": "), std::string::npos) << "shown escaped: " << tab.err;
  EXPECT_TRUE(names_in(out_dir).empty());

  // Text beyond ASCII, and the signs a copyright holds, are carried as given.
  for (const std::string& text : {std::string("Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC"),
                                  std::string("\xC2\xA9 2024 Corvanta\xE2\x84\xA2")}) {
    for (const std::string& option : options) {
      const CliResult result = launcher({app.string(), "-o", out.string(), option, text, "--install-folder", "t"});
      ASSERT_EQ(result.status, 0) << option << ": " << result.err;
      Bytes utf16;
      for (char16_t unit : utf8_to_utf16(text)) utf16.insert(utf16.end(), {std::uint8_t(unit), std::uint8_t(unit >> 8)});
      const Bytes image = read_bytes(out);
      EXPECT_NE(std::search(image.begin(), image.end(), utf16.begin(), utf16.end()), image.end()) << option;
    }
  }
  const fs::path named = out_dir / "Gr\xC3\xBC\xC3\x9F" "e.exe";
  EXPECT_EQ(launcher({app.string(), "-o", named.string(), "--install-folder", "t"}).status, 0);
}

TEST_F(LauncherCommand, SigningIsRefusedBeforeAnythingIsPacked) {
  // The folder holds a name the packer refuses as it scans: each refusal
  // below comes before the scan.
  tree.file("app/CON", "no name for Windows");
  // The certificate is plain text, which is enough because these refusals must not depend on
  // opening it.
  const fs::path pkcs12 = tree.file("signer.p12", "a certificate"), password = tree.file("password", "secret\n");
  const fs::path out = out_dir / "signed.exe";
  ::setenv("CORVANTA_UNIT_PASSWORD", "secret", 1);
  ::unsetenv("CORVANTA_UNIT_UNSET");
  const std::string p12 = pkcs12.string();
  // The number in each case is the exit status: 2 where the options are wrong in themselves, such
  // as a password on the command line or signing options without --sign-pkcs12, and 1 where a
  // file, a variable or an address cannot be used or the password is given twice or not at all.
  const std::vector<std::tuple<std::vector<std::string>, int, std::string>> cases = {
      {{"--sign-pkcs12", p12, "--password", "secret"}, 2, "--password: a password is never taken on the command line"},
      {{"--sign-pkcs12", p12, "--password=secret"}, 2, "a password is never taken on the command line"},
      {{"--password-file", password.string()}, 2, "are for --sign-pkcs12 FILE"},
      {{"--timestamp-url", "http://ts.example"}, 2, "are for --sign-pkcs12 FILE"},
      {{"--sign-pkcs12", p12}, 1, "give its password with --password-file FILE or --password-env NAME"},
      {{"--sign-pkcs12", p12, "--password-file", password.string(), "--password-env", "CORVANTA_UNIT_PASSWORD"},
       1, "give the password one way only"},
      {{"--sign-pkcs12", (tree.root() / "none.p12").string(), "--password-file", password.string()}, 1,
       "--sign-pkcs12 " + (tree.root() / "none.p12").string() + ": no such file"},
      {{"--sign-pkcs12", tree.root().string(), "--password-file", password.string()}, 1, "is a folder"},
      {{"--sign-pkcs12", p12, "--password-file", (tree.root() / "none").string()}, 1, "none: no such file"},
      {{"--sign-pkcs12", p12, "--password-env", "CORVANTA_UNIT_UNSET"}, 1,
       "--password-env CORVANTA_UNIT_UNSET: no such variable in the environment"},
      {{"--sign-pkcs12", p12, "--password-env", "CORVANTA_UNIT_PASSWORD", "--timestamp-url", "ts.example"}, 1,
       "--timestamp-url ts.example: give the http:// or https:// address"},
  };
  for (const auto& [extra, status, message] : cases) {
    std::vector<std::string> args = {app.string(), "-o", out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const CliResult result = launcher(args);
    EXPECT_EQ(result.status, status) << message;
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    // A message about app/CON would prove that the folder was scanned before the signing options
    // were checked.
    EXPECT_EQ(result.err.find("CON"), std::string::npos) << "the folder was scanned first: " << result.err;
    EXPECT_EQ(result.err.find("secret\n"), std::string::npos);
  }
  EXPECT_TRUE(names_in(out_dir).empty());
  ::unsetenv("CORVANTA_UNIT_PASSWORD");
}

// osslsigncode replaced by scripts on PATH: one that hangs (a time-stamp
// server that never answers) is ended at the time limit, with whatever it
// started, in one line; one that echoes the password in its errors has its
// other words reported and never the password, given by file or variable.
TEST_F(LauncherCommand, OsslsigncodeIsEndedAtItsTimeLimitAndNeverQuotesThePassword) {
  tree.file("app/CON", "no name for Windows");  // signing fails before the scan would refuse it
  const std::string secret = "s3cret-horse-battery";
  const fs::path pkcs12 = tree.file("signer.p12", "a certificate"), password = tree.file("password", secret + "\n");
  const fs::path bin = tree.folder("bin"), started = tree.root() / "started.pid";
  // Starts a child of its own, notes the child's process number and waits for it. Ending the
  // script alone would leave the sleep running, and that is what the end of this test looks for.
  const std::string hangs = "#!/bin/sh\nsleep 30 &\necho $! > '" + started.string() + "'\nwait\n";
  // Skips its arguments up to -readpass and takes the password from standard input when "-"
  // follows, otherwise from the named file. It then prints one error line with the password in it
  // and one without, so dropping the first and keeping the second can be told apart.
  const std::string echoes =
      "#!/bin/sh\n"
      "while [ \"$1\" != -readpass ]; do shift; done\n"
      "if [ \"$2\" = - ]; then read -r pw; else pw=$(cat \"$2\"); fi\n"
      "echo \"Error: the password '$pw' does not open the key\" >&2\n"
      "echo 'Wrong password?' >&2\n"
      "exit 1\n";
  // Copied into a string before PATH is changed, since setenv may invalidate the pointer getenv
  // returned. PATH must be set for this test.
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  ::setenv("CORVANTA_SIGN_TIMEOUT_SECONDS", "2", 1);
  ::setenv("CORVANTA_UNIT_PASSWORD", secret.c_str(), 1);
  struct Case {
    const char* name;
    // A reference to one of the two scripts above, which outlive the table.
    const std::string& script;
    std::vector<std::string> password;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a tool that hangs", hangs, {"--password-file", password.string()},
       "osslsigncode had not finished after 2 seconds and was ended"},
      {"a tool that echoes a password file", echoes, {"--password-file", password.string()},
       "osslsigncode: Wrong password?\n"},
      {"a tool that echoes a password variable", echoes, {"--password-env", "CORVANTA_UNIT_PASSWORD"},
       "osslsigncode: Wrong password?\n"},
  };
  const fs::path out = out_dir / "signed.exe";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes its script to the same path. The bin folder stands first on PATH, so this
    // file is found before an installed osslsigncode.
    const fs::path tool = tree.file("bin/osslsigncode", c.script);
    // Adds the execute permission, without which the script could not be started.
    fs::permissions(tool, fs::perms::owner_all);
    std::vector<std::string> args = {app.string(), "-o", out.string(), "--sign-pkcs12", pkcs12.string()};
    args.insert(args.end(), c.password.begin(), c.password.end());
    const CliResult result = launcher(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // Exactly one line break means one line of report, although the echoing script prints two
    // lines.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.err.find(secret), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("CON"), std::string::npos) << result.err;
    EXPECT_TRUE(names_in(out_dir).empty());
  }
  // What the hanging tool started was ended with it: gone, or a zombie
  // waiting for the init process to reap it.
  const Bytes pid = read_bytes(started);
  const fs::path stat_file = "/proc/" + std::string(pid.begin(), pid.end() - 1) + "/stat";
  // In /proc the state letter follows the program's name in brackets, so ") Z " marks a zombie. A
  // missing or empty file means the process is gone.
  auto running = [&] {
    const Bytes stat = fs::exists(stat_file) ? read_bytes(stat_file) : Bytes{};
    return !stat.empty() && std::string(stat.begin(), stat.end()).find(") Z ") == std::string::npos;
  };
  // Waits up to 100 * 50 ms = 5 seconds for the process to disappear, much less than the 30
  // seconds of the sleep, so its ending by itself is not taken for success.
  for (int tries = 0; tries < 100 && running(); ++tries) ::usleep(50 * 1000);
  EXPECT_FALSE(running()) << "what the tool started still runs";
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("CORVANTA_SIGN_TIMEOUT_SECONDS");
  ::unsetenv("CORVANTA_UNIT_PASSWORD");
}

// Only the stub is taken for --stub: a launcher made from any other program
// fails under the loader or at its first start. Each refusal is one line
// naming the file, and comes before the folder is packed.
TEST_F(LauncherCommand, TakesOnlyTheStubAsTheStub) {
  // Makes a stub from a changed description, for cases that are still well-built images.
  auto built = [](const std::function<void(StubSpec&)>& change) {
    StubSpec spec;
    change(spec);
    return stub_image(spec);
  };
  // Changes the bytes of a finished stub instead, for section tables that contradict the image.
  auto edited = [](const std::function<void(Bytes&)>& edit) {
    Bytes image = stub_image();
    edit(image);
    return image;
  };
  // Exchanges one 4-byte field between two section headers: byte 12 is the address in memory, byte
  // 20 the offset in the file. The headers keep their order in the table, so it then descends.
  auto swap_field = [](Bytes& image, const char* a, const char* b, std::size_t field) {
    const std::size_t ha = section_header_of(image, a) + field, hb = section_header_of(image, b) + field;
    const std::uint64_t va = get_le(image, ha, 4);
    put_le(image, ha, get_le(image, hb, 4), 4);
    put_le(image, hb, va, 4);
  };
  const fs::path made = out_dir / "made.exe";
  // A real launcher is made first, as the last case of the table, and removed again so that the
  // output folder is empty when the loop checks it.
  ASSERT_EQ(launcher({app.string(), "-o", made.string()}).status, 0);
  const Bytes a_launcher = read_bytes(made);
  fs::remove(made);

  const std::string not_stub = "not a launcher stub: ", cannot_extend =
      "the stub's section table is not one sections can be appended to: ";
  const std::string no_mark = not_stub +
                              "it lacks the mark of corvanta-stub.exe (a .cvstub section holding \"corvanta launcher "
                              "stub\"); give the stub built with this corvanta-pack";
  // The addresses come from rounding to whole pages of 0x1000. With .text one byte over a page,
  // 0x1001 bytes from 0x1000 end at 0x2001, rounded up to 0x3000, which passes the start of
  // .cvstub at 0x2000. After the exchange .idata starts at 0x4000 and ends at 0x5000, while
  // .reloc, next in the table, starts at 0x3000.
  const std::vector<std::tuple<const char*, Bytes, std::string>> cases = {
      {"no mark", built([](StubSpec& s) { s.sections.erase(s.sections.begin() + 1); }), no_mark},
      {"another mark", built([](StubSpec& s) { s.sections[1].content[0] ^= 1; }), no_mark},
      {"a DLL", built([](StubSpec& s) { s.file_characteristics |= 0x2000; }),
       not_stub + "it is a DLL (IMAGE_FILE_DLL), not a program"},
      {"a console program", built([](StubSpec& s) { s.subsystem = 3; }),
       not_stub + "its subsystem is 3, not 2 (Windows GUI) as the stub's"},
      {"descending in memory", edited([&](Bytes& b) { swap_field(b, ".idata", ".reloc", 12); }),
       cannot_extend + "section .reloc starts at address 0x3000, before .idata ends at 0x5000: sections overlap "
                       "or are out of order in memory"},
      {"descending in the file", edited([&](Bytes& b) { swap_field(b, ".idata", ".reloc", 20); }),
       cannot_extend + "section .reloc starts at file offset 0x1200, before .idata ends at 0x1600: sections "
                       "overlap or are out of order in the file"},
      {"overlapping in memory", edited([](Bytes& b) { put_le(b, section_header_of(b, ".text") + 8, 0x1001, 4); }),
       cannot_extend + "section .cvstub starts at address 0x2000, before .text ends at 0x3000: sections overlap "
                       "or are out of order in memory"},
      {"a .cvname section", built([](StubSpec& s) { s.sections.push_back({".cvname", {'x', 0, 0, 0}, 0x40000040}); }),
       not_stub + "it already carries an install folder name (a .cvname section), so it is a launcher or a "
                  "damaged stub"},
      {"a .rsrc section", built([](StubSpec& s) { s.sections.push_back({".rsrc", {1, 2, 3}, 0x40000040}); }),
       not_stub + "it already carries resources (a .rsrc section), so it is a launcher or a damaged stub"},
      {"a launcher", a_launcher,
       not_stub + "it already carries an archive (a .cvarch section), so it is a launcher or a damaged stub"},
  };
  const fs::path out = out_dir / "Tool.exe";
  for (const auto& [what, image, message] : cases) {
    SCOPED_TRACE(what);
    const fs::path file = tree.file("not-a-stub.exe", image);
    // --install-folder keeps the note about the shared folder out of the error output, which is
    // compared as a whole below.
    const CliResult result =
        run_cli({"launcher", app.string(), "-o", out.string(), "--stub", file.string(), "--install-folder", "Tool"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "corvanta-pack: " + file.string() + ": " + message + "\n");
    EXPECT_TRUE(names_in(out_dir).empty());
  }
}

// Fixes the exact words of the version and of the refusals, and the first line of the help texts.
// Scripts can rely on the channel: help goes to standard output and refusals to standard error.
TEST(PackCommandLine, VersionHelpOfEachCommandAndUnknownOnes) {
  const CliResult version = run_cli({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("corvanta-pack [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
  // Each command's help begins with its own usage line.
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"pack", "usage: corvanta-pack pack APP_DIR -o ARCHIVE"}, {"list", "usage: corvanta-pack list FILE"},
      {"verify", "usage: corvanta-pack verify FILE"},
      {"launcher", "usage: corvanta-pack launcher (APP_DIR | --archive FILE)"},
      {"extract", "usage: corvanta-pack extract FILE DIR"}, {"diff", "usage: corvanta-pack diff OLD NEW"}};
  for (const auto& [command, usage] : commands) {
    for (const char* flag : {"--help", "-h"}) {
      const CliResult help = run_cli({command, flag});
      EXPECT_EQ(help.status, 0) << command;
      EXPECT_EQ(help.out.rfind(usage, 0), 0u) << command << ": " << help.out.substr(0, 80);
      EXPECT_EQ(help.err, "");
    }
  }
  // An unknown command is refused even when --help follows it. The pointer at the end names the
  // command's own help once the command is known, as for pack, and the general help otherwise.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"unpack"}, "corvanta-pack: unknown command \"unpack\" (see corvanta-pack --help)\n"},
      {{"unpack", "--help"}, "corvanta-pack: unknown command \"unpack\" (see corvanta-pack --help)\n"},
      {{"--frobnicate"}, "corvanta-pack: unknown option \"--frobnicate\" (see corvanta-pack --help)\n"},
      {{"--version", "pack"}, "corvanta-pack: --version takes nothing more, not \"pack\" (see corvanta-pack --help)\n"},
      {{"pack", "a", "-o", "b", "--frobnicate"},
       "corvanta-pack: unknown option \"--frobnicate\" for pack (see corvanta-pack pack --help)\n"},
  };
  for (const auto& [args, line] : refused) {
    const CliResult result = run_cli(args);
    EXPECT_EQ(result.status, 2) << line;
    EXPECT_EQ(result.err, line);
    EXPECT_EQ(result.out, "");
  }
}

// "--help" and "-h" ask for help only where an option's name may stand; as
// an option's value they are the value, and the command runs on it.
TEST_F(LauncherCommand, HelpIsAskedForOnlyWhereAnOptionNameMayStand) {
  const std::string archive = (out_dir / "a.cva").string();
  const struct {
    const char* name;
    std::vector<std::string> args;  // after "launcher --stub STUB --quality 1", or a command of their own
    bool help;
    std::string description;  // the built launcher's FileDescription, or "" where none is built
    std::string error;        // the start of the refusal
  } cases[] = {
      {"-h as the description", {app.string(), "-o", "OUT", "--description", "-h", "--install-folder", "T"}, false,
       "-h", ""},
      {"--help as the description", {app.string(), "-o", "OUT", "--description", "--help", "--install-folder", "T"},
       false, "--help", ""},
      {"--description=-h", {app.string(), "-o", "OUT", "--description=-h", "--install-folder", "T"}, false, "-h", ""},
      {"-h as the product name", {app.string(), "-o", "OUT", "--product-name", "-h", "--install-folder", "T"}, false,
       "-h launcher", ""},
      {"--help as the version", {app.string(), "-o", "OUT", "--version", "--help"}, false, "",
       "corvanta-pack: --version \"--help\""},
      {"-h as the jobs", {app.string(), "-o", "OUT", "--jobs", "-h"}, false, "",
       "corvanta-pack: --jobs -h: not a whole number"},
      {"--help after a value", {app.string(), "-o", "OUT", "--description", "x", "--help"}, true, "", ""},
      {"-h before the operand", {"-h", app.string(), "-o", "OUT"}, true, "", ""},
      {"--help with an unknown option before it", {"--frobnicate", "--help"}, true, "", ""},
      {"--help=x is no question", {app.string(), "-o", "OUT", "--help=x"}, false, "",
       "corvanta-pack: unknown option \"--help\" for launcher"},
      {"--help as the value missing", {app.string(), "-o", "OUT", "--description"}, false, "",
       "corvanta-pack: --description: needs a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = out_dir / "M.exe";
    fs::remove(out);
    std::vector<std::string> args = c.args;
    for (std::string& arg : args)
      if (arg == "OUT") arg = out.string();
    const CliResult result = launcher(args);
    if (c.help) {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out.rfind("usage: corvanta-pack launcher ", 0), 0u) << result.out.substr(0, 80);
      EXPECT_FALSE(fs::exists(out));
    } else if (!c.description.empty()) {
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, "");
      const CliResult info = run_cli({"info", out.string()});
      EXPECT_NE(info.out.find("\n  FileDescription: " + c.description + "\n"), std::string::npos) << info.out;
    } else {
      EXPECT_NE(result.status, 0);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err.rfind(c.error, 0), 0u) << result.err;
      EXPECT_FALSE(fs::exists(out));
    }
  }
  // pack's launch path and the readers' --jobs alike.
  const CliResult pack = run_cli({"pack", app.string(), "-o", archive, "--launch", "--help"});
  EXPECT_EQ(pack.status, 1);
  EXPECT_EQ(pack.out, "");
  EXPECT_NE(pack.err.find("--help"), std::string::npos) << pack.err;
  EXPECT_FALSE(fs::exists(archive));
  const CliResult list = run_cli({"list", archive, "--jobs", "-h"});
  EXPECT_EQ(list.status, 2);
  EXPECT_EQ(list.err.rfind("corvanta-pack: --jobs -h: not a whole number", 0), 0u) << list.err;
}

// Runs twice on the same output, first with success and then with a missing icon. The old launcher
// must keep its bytes and have no unfinished file beside it.
TEST_F(LauncherCommand, AFailedRunKeepsTheOldLauncher) {
  const fs::path out = out_dir / "keep.exe";
  ASSERT_EQ(launcher({app.string(), "-o", out.string()}).status, 0);
  const Bytes before = read_bytes(out);
  EXPECT_EQ(
      launcher({app.string(), "-o", out.string(), "--icon", (tree.root() / "none.ico").string()}).status, 1);
  EXPECT_EQ(read_bytes(out), before);
  EXPECT_EQ(names_in(out_dir), std::vector<std::string>{"keep.exe"});
}

TEST_F(LauncherCommand, SourceDateEpochSetsTheTimeStamp) {
  const fs::path out = out_dir / "dated.exe";
  // Run through the shell so that the variable can be set for a single run without touching the
  // environment of the test program.
  const std::string command = quoted(CORVANTA_PACK_EXECUTABLE) + " launcher " + quoted(app) + " -o " +
                              quoted(out) + " --quality 1 --stub " + quoted(stub);
  CliResult result = shell("SOURCE_DATE_EPOCH=1700000000 " + command, tree.root());
  ASSERT_EQ(result.status, 0) << result.err;
  const Bytes dated = read_bytes(out);
  // The time stamp stands 8 bytes after the start of the PE header, behind the 4-byte signature,
  // the machine type and the number of sections.
  EXPECT_EQ(get_le(dated, STUB_PE_AT + 8, 4), 1'700'000'000u);
  // The checksum covers the time stamp, so it is compared with one computed afresh: a stamp
  // written after the checksum would fail here.
  EXPECT_EQ(get_le(dated, STUB_CHECKSUM_AT, 4), reference_checksum(dated, STUB_CHECKSUM_AT));

  // Empty counts as unset: the stamp then comes from the content.
  ASSERT_EQ(shell("SOURCE_DATE_EPOCH= " + command, tree.root()).status, 0);
  const Bytes derived = read_bytes(out);
  // env -u removes the variable even when the tests themselves were started with it set, so this
  // run is truly without it.
  ASSERT_EQ(shell("env -u SOURCE_DATE_EPOCH " + command, tree.root()).status, 0);
  EXPECT_EQ(read_bytes(out), derived);
  EXPECT_NE(derived, dated);

  // The launcher of the earlier runs is removed so that an empty folder after the refusal shows
  // that nothing was written.
  fs::remove(out);
  result = shell("SOURCE_DATE_EPOCH=yesterday " + command, tree.root());
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("SOURCE_DATE_EPOCH=yesterday: the PE time stamp takes a whole number"),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(names_in(out_dir).empty());
}

TEST_F(LauncherCommand, FindsTheStubBesideTheInstalledProgram) {
  // An installed layout: bin/corvanta-pack and share/corvanta/corvanta-stub.exe.
  const fs::path prefix = tree.folder("prefix"), program = prefix / "bin" / "corvanta-pack";
  fs::create_directories(program.parent_path());
  fs::copy_file(CORVANTA_PACK_EXECUTABLE, program);
  const fs::path out = out_dir / "found.exe";
  const std::string command =
      quoted(program) + " launcher " + quoted(app) + " -o " + quoted(out) + " --quality 1";

  CliResult result = shell(command, tree.root());
  EXPECT_EQ(result.status, 1);
  // The message has to give both places that were searched, as full paths under this prefix, and
  // then the option that avoids the search.
  EXPECT_NE(result.err.find("no launcher stub beside the packer (neither " +
                            (prefix / "share/corvanta/corvanta-stub.exe").string() + " nor " +
                            (prefix / "windows/corvanta-stub.exe").string() + ")"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("give --stub FILE"), std::string::npos);
  EXPECT_FALSE(fs::exists(out));

  fs::create_directories(prefix / "share/corvanta");
  fs::copy_file(stub, prefix / "share/corvanta/corvanta-stub.exe");
  result = shell(command, tree.root());
  ASSERT_EQ(result.status, 0) << result.err;
  // The comparison below starts at 0x400, after the headers, which change as sections are added.
  // It covers the stub to its end, so the launcher's own additions have to come behind it.
  const Bytes image = read_bytes(out), stub_bytes = read_bytes(stub);
  // The stub's sections, as they are, open the launcher.
  EXPECT_TRUE(std::equal(stub_bytes.begin() + 0x400, stub_bytes.end(), image.begin() + 0x400));
}

}  // namespace
}  // namespace corvanta::pack::test
