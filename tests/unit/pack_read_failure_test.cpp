// An archive the reader cannot read: every packer command that reads one
// says so in one line, "corvanta-pack: FILE: " and then, byte for byte, the
// fatal report a launcher carrying that archive writes, and leaves nothing
// behind. A file that does not even begin as an archive (an icon given by
// mistake) is named for what it is not instead.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bin_reader.hpp"
#include "md5.hpp"
#include "pack_test_tree.hpp"

namespace corvanta::pack::test {
namespace {

// What a launcher carrying `archive` reports before it touches the disk.
std::string launcher_report(const Bytes& archive) {
  try {
    BinReader(ByteView(archive.data(), archive.size())).read_index();
  } catch (const FatalReport& report) {
    return report.text;
  }
  return "";
}

TEST(PackReadFailure, EveryCommandGivesTheLaunchersReport) {
  const Bytes program = windows_program();
  const HandRecord exe{".\\a.exe", brotli_stream(program), std::string(as_string_view(md5_hex(program)))};
  const Bytes good = hand_archive({exe}, ".\\a.exe");
  auto changed = [&](const std::function<void(Bytes&)>& change) {
    Bytes archive = good;
    change(archive);
    return archive;
  };
  const struct {
    const char* name;
    Bytes archive;
    std::string report_start;
    bool begins_as_archive = true;
  } cases[] = {
      {"a wrong opening tag", changed([](Bytes& a) { a[7] = 'A'; }), "bin file is not valid! at bin_reader (",
       false},
      {"no closing tag", changed([&](Bytes& a) { a.resize(a.size() - 8 - 7); }),
       "out of range: offset " + std::to_string(good.size() - 15 + 8) + " is past the end of data of length " +
           std::to_string(good.size() - 15) + " at bin_reader ("},
      {"cut inside data_len", changed([](Bytes& a) { a.resize(8 + 4 + 7 + 2); }),
       "out of range: offset 21 is past the end of data of length 21 at bin_reader ("},
      {"a stream past the end", changed([](Bytes& a) { a[8 + 4 + 7] = 0x7F; }), "out of range: offset "},
      {"empty", Bytes{}, "out of range: offset 8 is past the end of data of length 0 at bin_reader (", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const fs::path file = tree.root() / "case.bin";
    const fs::path other = tree.root() / "good.bin";
    write_bytes(file, c.archive);
    write_bytes(other, good);
    const std::string report = launcher_report(c.archive);
    ASSERT_EQ(report.rfind(c.report_start, 0), 0u) << report;
    const std::string expected =
        "corvanta-pack: " + file.string() + ": " +
        (c.begins_as_archive ? report
                             : "neither an archive nor a launcher: it begins neither with the archive tag "
                               "\"corvanta\" nor with the \"MZ\" of a Windows program") +
        "\n";
    const std::vector<std::vector<std::string>> commands = {
        {"list", file.string()},
        {"verify", file.string()},
        {"extract", file.string(), (tree.root() / "out").string()},
        {"diff", file.string(), other.string()},
        {"diff", other.string(), file.string()},
    };
    for (const std::vector<std::string>& command : commands) {
      SCOPED_TRACE(command[0]);
      CliResult result = run_cli(command);
      EXPECT_EQ(result.status, command[0] == "diff" ? 2 : 1);  // diff's 1 says "a change"
      EXPECT_EQ(result.err, expected);
      EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(names_in(tree.root()), (std::vector<std::string>{"case.bin", "good.bin"}));
  }
}

}  // namespace
}  // namespace corvanta::pack::test
