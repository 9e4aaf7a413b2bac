// info and --json: what a launcher built from the tests' stub is, read back
// from its file; the JSON rules for text and paths; diff between launchers
// that differ beyond their files, and its exit status.
#include <gtest/gtest.h>

#include "json_output.hpp"
#include "md5.hpp"
#include "pe_test_image.hpp"

namespace corvanta::pack::test {
namespace {

// A launcher of one file from the tests' stub; `options` go to `launcher`.
fs::path launcher_of(const TempTree& tree, const std::string& name, const std::string& content,
                     const std::vector<std::string>& options = {}) {
  // The stream and the digest come from the same content, so the archive is sound whatever text a
  // test passes in.
  const Bytes stream = brotli_stream(Bytes(content.begin(), content.end()));
  const Bytes archive = hand_archive(
      {{".\\app.exe", stream, std::string(as_string_view(md5_hex(Bytes(content.begin(), content.end()))))}},
      ".\\app.exe");
  const fs::path out = tree.root() / name;
  // The archive and the stub are written into the same tree and stay there. For "Base.exe" the
  // archive is "Base.exe.bin", which the diff test uses again as an input of its own.
  std::vector<std::string> args = {"launcher", "--archive", tree.file(name + ".bin", archive).string(), "-o",
                                   out.string(), "--stub", tree.file("stub.exe", stub_image()).string()};
  args.insert(args.end(), options.begin(), options.end());
  const CliResult made = run_cli(args);
  // ASSERT_EQ works only in a function that returns void, so a failed build is recorded here and
  // the path is returned all the same; the caller then fails on the absent launcher.
  EXPECT_EQ(made.status, 0) << made.err;
  return out;
}

TEST(InfoCommand, TellsWhatTheLauncherIs) {
  TempTree tree;
  // The quotes in the product name and the letters outside ASCII in the company name are there for
  // the output: plain text shows both as they are, while JSON escapes the quotes and keeps the
  // letters as UTF-8.
  const fs::path exe = launcher_of(tree, "Tool.exe", "MZ app",
                                   {"--version", "2.1", "--product-name", "Tool \"Pro\"", "--company-name",
                                    "Ünïcode Ltd", "--install-folder", "ToolFolder"});
  // The archive is cut out of the finished launcher. It starts 8 bytes into the section and ends
  // at the virtual size, because the raw data of a PE section is padded to the file alignment and
  // the padding would change the MD5. A section with a virtual size of 1008 gives an archive of
  // 1000 bytes.
  const Bytes archive = [&] {
    const Bytes image = read_bytes(exe);
    const ReadSection s = section_of(sections_of(image), ".cvarch");
    return Bytes(image.begin() + s.raw_offset + 8, image.begin() + s.raw_offset + s.virtual_size);
  }();
  const std::string archive_md5(as_string_view(md5_hex(archive)));
  // This digest comes from the stub's description, not from the launcher, so it matches only if
  // building the launcher left the code section as it was.
  const std::string code_md5(as_string_view(md5_hex(StubSpec().sections[0].content)));

  const CliResult text = run_cli({"info", exe.string()});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "file: " + exe.string() +
                          "\n"
                          "version: 2.1.0.0 (product version 2.1.0.0)\n"
                          "  CompanyName: Ünïcode Ltd\n"
                          "  FileDescription: Tool \"Pro\" launcher\n"
                          "  FileVersion: 2.1.0.0\n"
                          "  LegalCopyright: \n"
                          "  OriginalFilename: Tool.exe\n"
                          "  ProductName: Tool \"Pro\"\n"
                          "  ProductVersion: 2.1.0.0\n"
                          "install folder: ToolFolder\n"
                          "execution level: asInvoker\n"
                          "archive: " +
                          std::to_string(archive.size()) + " bytes, 1 records, md5 " + archive_md5 +
                          "\n"
                          "launch path: .\\app.exe\n"
                          "stub code: .text md5 " +
                          code_md5 +
                          "\n"
                          "signature: none\n");

  const CliResult json = run_cli({"info", exe.string(), "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // The same facts as one line of JSON. install_folder_default is false because the folder was
  // given as an option, launch_path_hex is null because the path is valid UTF-8, and an unsigned
  // launcher keeps every signature key, with null for the details.
  EXPECT_EQ(json.out, "{\"file\":" + json_string(exe.string()) +
                          ",\"kind\":\"launcher\",\"version\":{\"file_version\":\"2.1.0.0\",\"product_version\":"
                          "\"2.1.0.0\",\"strings\":{\"CompanyName\":\"Ünïcode Ltd\",\"FileDescription\":\"Tool "
                          "\\\"Pro\\\" launcher\",\"FileVersion\":\"2.1.0.0\",\"LegalCopyright\":\"\","
                          "\"OriginalFilename\":\"Tool.exe\",\"ProductName\":\"Tool \\\"Pro\\\"\",\"ProductVersion\":"
                          "\"2.1.0.0\"}},\"install_folder\":\"ToolFolder\",\"install_folder_default\":false,"
                          "\"execution_level\":\"asInvoker\",\"archive\":{\"size\":" +
                          std::to_string(archive.size()) + ",\"records\":1,\"md5\":\"" + archive_md5 +
                          "\",\"launch_path\":\".\\\\app.exe\",\"launch_path_hex\":null},\"stub_code_md5\":\"" +
                          code_md5 +
                          "\",\"signature\":{\"present\":false,\"details_read\":false,\"subject\":null,"
                          "\"digest_algorithm\":null,\"signing_time\":null,\"time_stamp\":null}}\n");

  // The default folder is named, and said to be the default.
  const CliResult plain = run_cli({"info", launcher_of(tree, "Plain.exe", "MZ").string()});
  // No --install-folder was passed for this launcher, so info has to name the folder that applies
  // without one.
  EXPECT_NE(plain.out.find("\ninstall folder: corvanta (the default)\n"), std::string::npos) << plain.out;
  // A damaged one is refused naming the file.
  const CliResult damaged = run_cli({"info", tree.file("damaged.exe", "MZ but nothing more").string()});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.err.rfind("corvanta-pack: " + (tree.root() / "damaged.exe").string() + ": ", 0), 0u)
      << damaged.err;
}

TEST(JsonOutput, TextAndPaths) {
  const struct {
    std::string bytes;
    std::string literal;  // json_string
    std::string path;     // JsonWriter::path("p", bytes) in an object
  } cases[] = {
      {"plain", "\"plain\"", "{\"p\":\"plain\",\"p_hex\":null}"},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\"", "{\"p\":\"q\\\"b\\\\s/\",\"p_hex\":null}"},
      {"t\tn\nr\r\x01\x7f", "\"t\\tn\\nr\\r\\u0001\\u007f\"", "{\"p\":\"t\\tn\\nr\\r\\u0001\\u007f\",\"p_hex\":null}"},
      {"é😀", "\"é😀\"", "{\"p\":\"é😀\",\"p_hex\":null}"},
      // Bytes that are not UTF-8: U+FFFD in the text, the bytes in hex beside it.
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\"", "{\"p\":\"a\xef\xbf\xbd" "b\",\"p_hex\":\"61ff62\"}"},
      {"\xc3", "\"\xef\xbf\xbd\"", "{\"p\":\"\xef\xbf\xbd\",\"p_hex\":\"c3\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    EXPECT_EQ(json_string(c.bytes), c.literal);
    std::ostringstream out;
    // The writer is a temporary that ends with this statement, so its output is complete when it
    // is read below. The newline expected there comes from the writer, not from the table.
    JsonWriter(out).begin_object().path("p", c.bytes).end_object();
    EXPECT_EQ(out.str(), c.path + "\n");
  }
}

// A path with bytes that are not UTF-8 shows U+FFFD in its text, as the
// launcher sees it (which verify refuses), and its bytes in path_hex.
TEST(JsonOutput, ListAndVerify) {
  TempTree tree;
  const Bytes content = {'M', 'Z'};
  const std::string md5(as_string_view(md5_hex(content)));
  const fs::path archive = tree.file(
      "a.bin", hand_archive({{".\\app.exe", brotli_stream(content), md5}, {".\\bad\xff.txt", brotli_stream(content), md5}},
                            ".\\app.exe"));
  const CliResult list = run_cli({"list", archive.string(), "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "{\"file\":" + json_string(archive.string()) +
                          ",\"records\":[{\"path\":\".\\\\app.exe\",\"path_hex\":null,\"compressed_size\":" +
                          std::to_string(brotli_stream(content).size()) + ",\"unpacked_size\":2,\"md5\":\"" + md5 +
                          "\",\"refused\":null},{\"path\":\".\\\\bad\xef\xbf\xbd.txt\",\"path_hex\":"
                          "\"2e5c626164ff2e747874\",\"compressed_size\":" +
                          std::to_string(brotli_stream(content).size()) + ",\"unpacked_size\":2,\"md5\":\"" + md5 +
                          "\",\"refused\":\"it holds U+FFFD, the character that stands for bytes that are not UTF-8\"}],\"launch_path\":\".\\\\app.exe\","
                          "\"launch_path_hex\":null,\"launch_path_refused\":null,\"files\":2,\"compressed_bytes\":" +
                          std::to_string(2 * brotli_stream(content).size()) + ",\"unpacked_bytes\":4}\n");
  // The plain listing is as it was.
  EXPECT_EQ(run_cli({"list", archive.string()}).out.rfind("  compressed      unpacked  md5", 0), 0u);

  const CliResult verify = run_cli({"verify", archive.string(), "--json"});
  EXPECT_EQ(verify.status, 1);
  EXPECT_EQ(verify.out.rfind("{\"file\":" + json_string(archive.string()) + ",\"ok\":false,\"fault\":\"record 2 (", 0),
            0u)
      << verify.out;
  EXPECT_NE(verify.err, "");
  const fs::path good = tree.file("good.bin", hand_archive({{".\\app.exe", brotli_stream(content), md5}}, ".\\app.exe"));
  const CliResult ok = run_cli({"verify", good.string(), "--json"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "{\"file\":" + json_string(good.string()) +
                        ",\"ok\":true,\"fault\":null,\"files\":1,\"launch_path\":\".\\\\app.exe\","
                        "\"launch_path_hex\":null}\n");
}

// Every route to --json keeps the bytes of a path that is not UTF-8: the
// record's path in list, the launch path in list, verify, info (an archive
// and a launcher) and diff, which refuses such an input as verify does.
TEST(JsonOutput, PathBytesThatAreNotUtf8) {
  const struct {
    const char* name;
    std::string bytes;  // of a name in the archive, between ".\\" and its extension
    std::string hex;    // of the whole path, ".\\" (2e5c) first
  } cases[] = {
      {"Latin-1", "caf\xe9", "2e5c636166e9"},
      {"a lone surrogate", "a\xed\xa0\x80", "2e5c61eda080"},
      {"an overlong slash", "a\xc0\xaf", "2e5c61c0af"},
      {"an overlong of four bytes", "\xf0\x80\x80\xaf", "2e5cf08080af"},
      {"a sequence cut at the end", "b\xe2\x82", "2e5c62e282"},
      {"a lead byte and then ASCII", "\xe2" "x", "2e5ce278"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "2e5cf4908080"},
  };
  const Bytes content = {'M', 'Z'};
  const std::string md5(as_string_view(md5_hex(content)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const std::string file = ".\\" + c.bytes + ".txt", launch = ".\\" + c.bytes + ".exe";
    const std::string file_hex = c.hex + "2e747874", launch_hex = c.hex + "2e657865";
    // The odd file beside a good launch path, and a good file beside the odd launch path.
    const fs::path odd_file = tree.file(
        "file.bin", hand_archive({{".\\app.exe", brotli_stream(content), md5}, {file, brotli_stream(content), md5}},
                                 ".\\app.exe"));
    const fs::path odd_launch =
        tree.file("launch.bin", hand_archive({{launch, brotli_stream(content), md5}}, launch));

    const CliResult list = run_cli({"list", odd_file.string(), "--json"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("\"path_hex\":null,"), std::string::npos) << list.out;  // .\app.exe
    EXPECT_NE(list.out.find("\"path_hex\":\"" + file_hex + "\","), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("\"launch_path_hex\":null,"), std::string::npos) << list.out;

    const CliResult launch_list = run_cli({"list", odd_launch.string(), "--json"});
    EXPECT_NE(launch_list.out.find("\"path_hex\":\"" + launch_hex + "\","), std::string::npos) << launch_list.out;
    EXPECT_NE(launch_list.out.find("\"launch_path_hex\":\"" + launch_hex + "\","), std::string::npos)
        << launch_list.out;

    const CliResult verify = run_cli({"verify", odd_launch.string(), "--json"});
    EXPECT_EQ(verify.status, 1);
    EXPECT_NE(verify.out.find("\"launch_path_hex\":\"" + launch_hex + "\"}"), std::string::npos) << verify.out;

    const CliResult info = run_cli({"info", odd_launch.string(), "--json"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("\"launch_path_hex\":\"" + launch_hex + "\"}"), std::string::npos) << info.out;
    const fs::path exe = tree.root() / "odd.exe";
    const CliResult made = run_cli({"launcher", "--archive", odd_launch.string(), "-o", exe.string(), "--stub",
                                    tree.file("stub.exe", stub_image()).string()});
    ASSERT_EQ(made.status, 0) << made.err;
    const CliResult info_exe = run_cli({"info", exe.string(), "--json"});
    EXPECT_NE(info_exe.out.find("\"launch_path_hex\":\"" + launch_hex + "\"}"), std::string::npos) << info_exe.out;

    const CliResult diff = run_cli({"diff", odd_file.string(), odd_launch.string(), "--json"});
    EXPECT_EQ(diff.status, 2);
    // --json: the failure as one object on standard output too.
    EXPECT_EQ(diff.out.rfind("{\"error\":\"" + odd_file.string() + ": record 2 (", 0), 0u) << diff.out;
    EXPECT_TRUE(diff.out.ends_with("\"status\":2}\n")) << diff.out;
    EXPECT_EQ(diff.err.rfind("corvanta-pack: " + odd_file.string() + ": record 2 (", 0), 0u) << diff.err;
  }
}

// Launchers that differ beyond their files: what diff says and whether the
// next start changes anything (its exit status).
TEST(DiffCommand, LaunchersThatDifferBeyondTheirFiles) {
  TempTree tree;
  const fs::path base = launcher_of(tree, "Base.exe", "MZ one", {"--install-folder", "Tool"});
  // Every row packs the same content as the base, so only the options make a difference. A new
  // install folder holds no files yet, so the one file counts as added and the status is 1. A
  // changed version block is reported line by line but touches no installed file, so the status
  // stays 0.
  const struct {
    const char* name;
    std::string content;
    std::vector<std::string> options;
    std::vector<std::string> lines;  // of diff BASE NEW, between the launch path and the total
    std::string total;
    int status;
  } cases[] = {
      {"the same", "MZ one", {"--install-folder", "Tool"}, {}, "1 unchanged, 0 rewritten, 0 added, 0 left on disk", 0},
      // Windows finds the folder in any letter case.
      {"the folder in other letters", "MZ one", {"--install-folder", "TOOL"}, {}, "1 unchanged, 0 rewritten", 0},
      {"another folder",
       "MZ one",
       {"--install-folder", "Tool2"},
       {"install folder: Tool -> Tool2 (the next start installs every file into %LOCALAPPDATA%\\Tool2 and leaves "
        "%LOCALAPPDATA%\\Tool as it was)"},
       "0 unchanged, 0 rewritten, 1 added, 0 left on disk",
       1},
      {"the default folder", "MZ one", {}, {"install folder: Tool -> corvanta (the next start installs every file "
                                            "into %LOCALAPPDATA%\\corvanta and leaves %LOCALAPPDATA%\\Tool as it was)"},
       "0 unchanged, 0 rewritten, 1 added", 1},
      {"another version block",
       "MZ one",
       {"--install-folder", "Tool", "--version", "1.1", "--company-name", "Co"},
       {"version block: file version: 1.0.0.0 -> 1.1.0.0", "version block: product version: 1.0.0.0 -> 1.1.0.0",
        "version block: CompanyName:  -> Co", "version block: FileVersion: 1.0.0.0 -> 1.1.0.0",
        "version block: ProductVersion: 1.0.0.0 -> 1.1.0.0"},
       "1 unchanged, 0 rewritten, 0 added",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second launcher needs a tree of its own, since it has the same file name as the base and
    // would overwrite it.
    TempTree side;
    // The same file name: OriginalFilename in the version block stays.
    const fs::path next = launcher_of(side, "Base.exe", c.content, c.options);
    const CliResult diff = run_cli({"diff", base.string(), next.string()});
    EXPECT_EQ(diff.status, c.status) << diff.err;
    std::istringstream in(diff.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const auto launch = std::find(lines.begin(), lines.end(), "launch path: .\\app.exe (unchanged)");
    ASSERT_NE(launch, lines.end()) << diff.out;
    // The launch path line must be followed by at least two more, the total and the last line.
    // With fewer, the range taken next would end before it begins; with exactly three lines it is
    // empty, which is what a row without differences expects.
    ASSERT_GE(lines.end() - launch, 3) << diff.out;
    EXPECT_EQ(std::vector<std::string>(launch + 1, lines.end() - 2), c.lines);
    // Index -2 from the end is the line before the last, which holds the total. It only has to
    // begin with the expected text, so a row may leave off the final counts.
    EXPECT_EQ(lines.end()[-2].rfind(c.total, 0), 0u) << lines.end()[-2];
    const CliResult json = run_cli({"diff", base.string(), next.string(), "--json"});
    EXPECT_EQ(json.status, c.status);
    // The JSON flag and the exit status must agree: status 1 goes with true and status 0 with
    // false.
    EXPECT_NE(json.out.find(std::string("\"changes_at_next_start\":") + (c.status ? "true" : "false")),
              std::string::npos)
        << json.out;
  }
  // An archive against a launcher: its folder is not known, so not compared.
  const CliResult mixed = run_cli({"diff", (tree.root() / "Base.exe.bin").string(), base.string(), "--json"});
  // The base was built from this very archive, so the files are equal and the status is 0. The
  // four fields that only a launcher can fill are present but null, which keeps them apart from
  // fields that were compared and found equal.
  EXPECT_EQ(mixed.status, 0) << mixed.err;
  EXPECT_NE(mixed.out.find("\"install_folder\":null,\"execution_level\":null,\"version\":null,\"signature\":null"),
            std::string::npos)
      << mixed.out;
}

}  // namespace
}  // namespace corvanta::pack::test
