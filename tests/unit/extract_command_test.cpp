// extract: a packed tree comes back byte for byte; Windows' path forms and
// one folder in two letter cases land as a launcher lands them; hostile
// archives, a DIR that is not new or empty, and a failure half-way write
// nothing at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>

#include "md5.hpp"
#include "pack_test_tree.hpp"
#include "staging_names.hpp"

namespace corvanta::pack::test {
namespace {

// The hidden folder's names, made and recognised by the one rule both
// platforms' sweeps follow.
TEST(StagingNames, OnlyTheExactFormIsOurs) {
  EXPECT_EQ(platform::staging::folder_name(0), ".corvanta-extract.00000000");
  EXPECT_EQ(platform::staging::folder_name(0xDEADBEEF), ".corvanta-extract.deadbeef");
  for (unsigned random : {0u, 1u, 0x0BADF00Du, 0xFFFFFFFFu})
    EXPECT_TRUE(platform::staging::is_folder_name(platform::staging::folder_name(random))) << random;
  const std::vector<std::string> not_ours = {
      "", ".corvanta-extract.", ".corvanta-extract.0000000", ".corvanta-extract.000000000",
      ".corvanta-extract.DEADBEEF", ".corvanta-extract.0000000g", ".Corvanta-extract.00000000",
      "corvanta-extract.00000000", ".corvanta-extract.0000 000", std::string(".corvanta-extract.0000000\0", 26),
      "x.corvanta-extract.00000000"};
  for (const std::string& name : not_ours) EXPECT_FALSE(platform::staging::is_folder_name(name)) << name;
}

// Every file (with its content) and folder (nullopt) under `root`, by
// relative path; a link is a fault of its own.
std::map<std::string, std::optional<Bytes>> contents(const fs::path& root) {
  // The map is the whole state of a folder in one value: two trees are equal when they have the
  // same names, the same folders and the same bytes. Empty folders count too, since each has an
  // entry of its own with no content.
  std::map<std::string, std::optional<Bytes>> found;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    std::string relative = e.path().lexically_relative(root).string();
    // The link test has to come first, because is_directory follows a link: a link to a folder
    // would pass for a real folder, and a dangling one would fall through to read_bytes. The
    // iterator itself does not descend into linked folders by default, so what lies behind a link
    // is not listed.
    if (e.is_symlink())
      found[relative] = Bytes{'l', 'i', 'n', 'k'};
    else if (e.is_directory())
      found[relative] = std::nullopt;
    else
      found[relative] = read_bytes(e.path());
  }
  return found;
}

std::string digest_of(const Bytes& content) { return std::string(as_string_view(md5_hex(content))); }

// The digest is taken over the unpacked content, not over the stream. A record made here is
// therefore consistent, and a test that wants a fault changes one field of a copy afterwards.
HandRecord record(std::string path, const Bytes& content) {
  return {std::move(path), brotli_stream(content), digest_of(content)};
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ExtractCommand, APackedTreeComesBackByteForByte) {
  TempTree tree;
  // The six files cover an empty file, one of 400000 bytes, a folder four levels down, and names
  // in UTF-8 both inside and outside the BMP. pack gets no launch path on its command line; the
  // listing checked below shows that it settled on corvanta.exe.
  tree.file("app/corvanta.exe", windows_program(random_bytes(50000, 1)));
  tree.file("app/empty.txt", Bytes{});
  tree.file("app/data/big.bin", random_bytes(400000, 2));
  tree.file("app/data/fonts/deeper/still/b.txt", Bytes(5000, 'b'));
  tree.file("app/ünïcødé/日本語.txt", "こんにちは\n");
  tree.file("app/data/😀 smile.txt", "emoji beyond the BMP\n");
  tree.folder("out-empty");
  const fs::path archive = tree.root() / "app.bin";
  ASSERT_EQ(
      run_cli({"pack", (tree.root() / "app").string(), "-o", archive.string(), "--quality", "4"}).status, 0);
  // The archive and the output folders lie beside app, not in it, so this snapshot holds just what
  // was packed.
  const auto expected = contents(tree.root() / "app");

  // A new folder, an existing empty one, and a name given with a slash.
  for (const char* dir : {"out-new", "out-empty", "out-slash/"}) {
    SCOPED_TRACE(dir);
    fs::path out = tree.root() / dir;
    CliResult extract = run_cli({"extract", archive.string(), out.string(), "--jobs", "2"});
    ASSERT_EQ(extract.status, 0) << extract.err;
    EXPECT_EQ(extract.err, "");
    EXPECT_EQ(contents(out), expected);
    // Sizes are right-aligned in 14 columns: 13 spaces before 0, 8 before 400000. The newline in
    // front ties the match to the start of a line, so the digits cannot be the tail of a longer
    // number.
    EXPECT_NE(extract.out.find("\n             0  empty.txt\n"), std::string::npos) << extract.out;
    EXPECT_NE(extract.out.find("\n        400000  data/big.bin\n"), std::string::npos) << extract.out;
    EXPECT_NE(extract.out.find("  ünïcødé/日本語.txt\n"), std::string::npos) << extract.out;
    EXPECT_NE(extract.out.find("launch path: .\\corvanta.exe\n6 files, "), std::string::npos) << extract.out;
    // Permissions as any new folder and file get them, not the private
    // ones of the folder it was built in.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The mask can be read only by setting it, hence the two calls above: the first returns the
    // old mask and the second puts it back. With a mask of 022 the folder must come out as 0755
    // and the file as 0644.
    EXPECT_EQ(fs::status(out).permissions(), static_cast<fs::perms>(0777 & ~mask));
    EXPECT_EQ(fs::status(out / "empty.txt").permissions(), static_cast<fs::perms>(0666 & ~mask));
  }
  // After three runs the root holds just these five names, so the folders the trees were built in
  // are gone, and "out-slash/" made a folder named without the slash.
  EXPECT_EQ(names_in(tree.root()),
            (std::vector<std::string>{"app", "app.bin", "out-empty", "out-new", "out-slash"}));
}

// A launcher joins each path onto its folder and Windows resolves it: every
// spelling of one path is one file, and names that differ only in letter
// case are one folder, under the spelling that made it first.
TEST(ExtractCommand, PathsLandWhereALauncherPutsThem) {
  // The order of the records matters. "Data/x" creates the folder and fixes its spelling, so
  // "\data\y" and ".\.\DATA\.\z" land in Data. In the same way "data\Deep\w" makes Deep, and
  // "DATA/deep/v" joins it.
  const Bytes archive = hand_archive({record(".\\a.exe", windows_program()), record("Data/x", text("x")),
                                      record("\\data\\y", text("y")), record(".\\.\\DATA\\.\\z", text("z")),
                                      record("data\\Deep\\w", text("w")), record("DATA/deep/v", text("v"))},
                                     ".\\a.exe");
  TempTree tree;
  write_bytes(tree.root() / "a.bin", archive);
  CliResult extract = run_cli({"extract", (tree.root() / "a.bin").string(), (tree.root() / "out").string()});
  ASSERT_EQ(extract.status, 0) << extract.err;
  // The keys are compared with their letter case, so a second folder called data or DATA would be
  // an extra entry and fail the comparison. Six records give eight entries, as the two folders are
  // listed as well.
  const std::map<std::string, std::optional<Bytes>> expected = {
      {"a.exe", windows_program()}, {"Data", std::nullopt},     {"Data/x", text("x")},
      {"Data/y", text("y")},        {"Data/z", text("z")},      {"Data/Deep", std::nullopt},
      {"Data/Deep/w", text("w")},   {"Data/Deep/v", text("v")},
  };
  EXPECT_EQ(contents(tree.root() / "out"), expected);
  // The listing shows the path where the file landed, not the archive's own spelling
  // "DATA/deep/v".
  EXPECT_NE(extract.out.find("             1  Data/Deep/v\n"), std::string::npos) << extract.out;
}

// Each archive has one fault that verify names; extract refuses it with the
// same words, and nothing appears beside the archive: no DIR, no temporary
// folder.
TEST(ExtractCommand, HostileArchivesWriteNothing) {
  const Bytes content = random_bytes(3000, 8);
  const HandRecord exe = record(".\\a.exe", windows_program());
  const HandRecord good = record(".\\b.bin", content);
  HandRecord flipped = good;
  flipped.stream[flipped.stream.size() / 2] ^= 0x40;
  HandRecord wrong_digest = good;
  // The changed digit is still a hex digit ('0' becomes '1', anything else becomes '0'), so the
  // digest stays well formed and only the comparison with the content can fail.
  wrong_digest.digest[0] = wrong_digest.digest[0] == '0' ? '1' : '0';
  // Every path built this way carries the same sound stream and digest, which leaves the path as
  // the one thing to object to.
  auto at = [&](std::string path) { return record(std::move(path), content); };
  struct Case {
    const char* name;
    Bytes archive;
    std::string fault;
  };
  // Records count from 1 and exe is record 1, so the first path under test is record 2. In
  // "d\..\..\y" the depth goes to 1, back to 0 and then to -1: the first ".." is harmless and the
  // second one leaves the folder. Each fault is a fragment that the message must contain.
  const Case cases[] = {
      {"climbs out", hand_archive({exe, at(".\\..\\x")}, ".\\a.exe"),
       "record 2 (.\\..\\x): a \"..\" part leaves the install folder"},
      {"climbs out later", hand_archive({exe, at("d\\x"), at("d\\..\\..\\y")}, ".\\a.exe"),
       "record 3 (d\\..\\..\\y): a \"..\" part leaves"},
      {"a device", hand_archive({exe, at(".\\AUX")}, ".\\a.exe"),
       "the name \"AUX\" is reserved for a device"},
      {"a drive", hand_archive({exe, at("C:\\x")}, ".\\a.exe"), "it holds the character ':'"},
      {"a UNC path", hand_archive({exe, at("\\\\server\\share\\x")}, ".\\a.exe"),
       "begins with two separators"},
      {"case twins", hand_archive({exe, at(".\\foo.txt"), at(".\\Foo.txt")}, ".\\a.exe"),
       "record 3 (.\\Foo.txt): differs only in letter case from record 2 (.\\foo.txt)"},
      {"one file in two spellings", hand_archive({exe, at(".\\d\\x"), at("d/./x")}, ".\\a.exe"),
       "record 3 (d/./x): names the same file as record 2 (.\\d\\x)"},
      {"a file where a folder is", hand_archive({exe, at(".\\d\\x"), at(".\\D")}, ".\\a.exe"),
       "record 3 (.\\D): is a file where record 2 (.\\d\\x) has a folder"},
      {"a damaged last stream", hand_archive({exe, good, flipped}, ".\\a.exe"), "record 3 (.\\b.bin): "},
      {"a wrong digest", hand_archive({exe, wrong_digest}, ".\\a.exe"),
       "record 2 (.\\b.bin): content does not match its digest"},
      {"a batch file to launch", hand_archive({exe, at(".\\run.bat")}, ".\\run.bat"), "is a batch file"},
      {"not an archive", text("corvantX and more"), "neither an archive nor a launcher"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a tree of its own, so the list of names at the end can show only what this
    // run left behind.
    TempTree tree;
    const fs::path file = tree.root() / "case.bin";
    write_bytes(file, c.archive);
    CliResult extract = run_cli({"extract", file.string(), (tree.root() / "out").string()});
    EXPECT_EQ(extract.status, 1);
    EXPECT_EQ(extract.err.rfind("corvanta-pack: " + file.string() + ": ", 0), 0u) << extract.err;
    EXPECT_NE(extract.err.find(c.fault), std::string::npos) << extract.err;
    // The two error texts are compared whole, which means the message must not mention the command
    // that found the fault.
    EXPECT_EQ(run_cli({"verify", file.string()}).err, extract.err);
    EXPECT_EQ(extract.out, "");
    EXPECT_EQ(names_in(tree.root()), std::vector<std::string>{"case.bin"});
  }
}

// DIR must be new or an empty folder, never a link: a link inside it, or DIR
// itself one, would otherwise carry a write to wherever it points.
TEST(ExtractCommand, DirMustBeNewOrEmpty) {
  // The records are chosen to meet the links below: a.exe and data are the names that the links
  // inside DIR take, so a write that followed one of them would land in the folder outside.
  const Bytes archive =
      hand_archive({record(".\\a.exe", windows_program()), record(".\\data\\x", text("x"))}, ".\\a.exe");
  struct Case {
    const char* name;
    std::function<void(const TempTree&)> prepare;  // makes "out" (and "outside")
    std::string fault;                             // empty: extracted
  };
  const Case cases[] = {
      {"new", [](const TempTree&) {}, ""},
      {"empty", [](const TempTree& t) { t.folder("out"); }, ""},
      {"holding a file", [](const TempTree& t) { t.file("out/keep.txt", "mine"); }, "out: is not empty"},
      {"holding an empty folder", [](const TempTree& t) { t.folder("out/data"); }, "out: is not empty"},
      {"holding a link to a folder outside",
       [](const TempTree& t) { fs::create_directory_symlink(t.folder("outside"), t.folder("out") / "data"); },
       "out: is not empty"},
      {"holding a dangling link",
       [](const TempTree& t) {
         // The folder outside is not created in this case, so the link points at nothing. DIR
         // still counts as not empty, because the link itself is an entry.
         fs::create_symlink(t.root() / "outside" / "a.exe", t.folder("out") / "a.exe");
       },
       "out: is not empty"},
      {"a link to an empty folder",
       [](const TempTree& t) { fs::create_directory_symlink(t.folder("outside"), t.root() / "out"); },
       "out: is a symbolic link"},
      {"a dangling link",
       [](const TempTree& t) { fs::create_symlink(t.root() / "outside", t.root() / "out"); },
       "out: is a symbolic link"},
      {"a file", [](const TempTree& t) { t.file("out", "mine"); }, "out: exists and is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    write_bytes(tree.root() / "a.bin", archive);
    c.prepare(tree);
    const fs::path out = tree.root() / "out";
    // Taken after prepare and after the archive was written, so the comparison at the end of the
    // loop covers both: a refused run must neither add anything nor remove what was already in
    // DIR.
    const auto before = contents(tree.root());
    CliResult extract = run_cli({"extract", (tree.root() / "a.bin").string(), out.string()});
    if (c.fault.empty()) {
      EXPECT_EQ(extract.status, 0) << extract.err;
      EXPECT_EQ(read_bytes(out / "data" / "x"), text("x"));
      continue;
    }
    EXPECT_EQ(extract.status, 1);
    // The fault is joined directly to the text that follows it, so it has to be the complete
    // reason up to the semicolon, as in "out: is not empty; extract writes only ...".
    EXPECT_NE(extract.err.find(c.fault + "; extract writes only a new folder or an empty one"),
              std::string::npos)
        << extract.err;
    EXPECT_EQ(contents(tree.root()), before);
  }
}

TEST(ExtractCommand, DirThatNamesNoNewFolderIsRefused) {
  TempTree tree;
  write_bytes(tree.root() / "a.bin", hand_archive({record(".\\a.exe", windows_program())}, ".\\a.exe"));
  const std::string archive = (tree.root() / "a.bin").string();
  // None of these ends in a name under which a new folder could be put in place: "." and ".."
  // stand for folders that exist already, and "/" has no last part at all.
  for (std::string dir : {(tree.root() / ".").string(), (tree.root() / "..").string(), std::string("/")}) {
    CliResult extract = run_cli({"extract", archive, dir});
    EXPECT_EQ(extract.status, 1) << dir;
    EXPECT_NE(extract.err.find("name a new folder or an empty one"), std::string::npos) << extract.err;
  }
  // Only DIR itself may be new. Its parent has to exist, the message names that parent rather than
  // DIR, and the list of names below shows that "missing" was not created on the way.
  CliResult no_parent = run_cli({"extract", archive, (tree.root() / "missing" / "out").string()});
  EXPECT_EQ(no_parent.status, 1);
  EXPECT_NE(no_parent.err.find("missing: cannot open the folder DIR goes in: No such file"),
            std::string::npos)
      << no_parent.err;
  EXPECT_EQ(names_in(tree.root()), std::vector<std::string>{"a.bin"});
}

// Windows holds 255 UTF-16 units in a name, Linux 255 bytes: 100 CJK
// characters are 100 units and 300 bytes. The archive is sound, so the
// failure comes after two files were written; they go again, and nothing
// is left beside DIR.
TEST(ExtractCommand, AFailureHalfWayLeavesNothing) {
  std::string long_name = ".\\late\\";
  for (int i = 0; i < 100; ++i) long_name += "日";
  // The record with the long name comes last on purpose: put first, it would fail before there was
  // anything to take back.
  const Bytes archive =
      hand_archive({record(".\\a.exe", windows_program()), record(".\\ok\\x.txt", text("x")),
                    record(long_name, text("too long for Linux"))},
                   ".\\a.exe");
  TempTree tree;
  write_bytes(tree.root() / "a.bin", archive);
  // If verify refused the archive, extract would stop before its first write and the checks below
  // would say nothing about clean-up, so the test ends here in that case.
  ASSERT_EQ(run_cli({"verify", (tree.root() / "a.bin").string()}).status, 0);
  CliResult extract = run_cli({"extract", (tree.root() / "a.bin").string(), (tree.root() / "out").string()});
  EXPECT_EQ(extract.status, 1);
  EXPECT_NE(extract.err.find(": cannot create late/日日日"), std::string::npos) << extract.err;
  EXPECT_NE(extract.err.find("File name too long (Linux holds at most 255 bytes in a name"),
            std::string::npos)
      << extract.err;
  // The two files that had been written are not listed either: output appears only for an
  // extraction that succeeded as a whole.
  EXPECT_EQ(extract.out, "");
  EXPECT_EQ(names_in(tree.root()), std::vector<std::string>{"a.bin"});
}

TEST(ExtractCommand, CommandLine) {
  TempTree tree;
  CliResult help = run_cli({"extract", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: corvanta-pack extract FILE DIR [--jobs N]\n", 0), 0u) << help.out;
  CliResult general = run_cli({"--help"});
  EXPECT_NE(general.out.find("corvanta-pack extract FILE DIR"), std::string::npos);
  EXPECT_NE(general.out.find("corvanta-pack diff OLD NEW"), std::string::npos);
  // Status 2 marks a wrong command line, while the refusals in the tests above give 1. The tree is
  // empty and a.bin does not exist, so the arguments are judged before a file is opened. The
  // --jobs rows use both forms, a separate value and one after '=', and the message writes the
  // second with a space.
  const struct {
    std::vector<std::string> args;
    const char* why;
  } usages[] = {
      {{"extract"}, "extract: FILE is missing"},
      {{"extract", "a.bin"}, "extract: DIR is missing"},
      {{"extract", "a.bin", "out", "more"}, "FILE and DIR only, not also \"more\""},
      {{"extract", "a.bin", "out", "--quality", "3"}, "unknown option \"--quality\" for extract"},
      {{"extract", "a.bin", "out", "--jobs", "0"}, "at least one job"},
      {{"extract", "a.bin", "out", "--jobs=x"}, "--jobs x: not a whole number"},
      {{"diff", "old.bin"}, "diff: NEW is missing"},
      {{"diff", "old.bin", "new.bin", "-o", "x"}, "unknown option \"-o\" for diff"},
  };
  for (const auto& u : usages) {
    CliResult r = run_program(u.args, tree.root());
    EXPECT_EQ(r.status, 2) << testing::PrintToString(u.args);
    EXPECT_NE(r.err.find(u.why), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace corvanta::pack::test
