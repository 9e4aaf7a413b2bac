// Every command against the reference's table of exit statuses: success, a
// usage error (an unknown option, a value refused as the command line is
// read), a failure of the work, and diff's changes; with --json, a failure
// is one object on standard output as well as the line on standard error.
// And diff's word for a version that goes backwards.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

#include "json_output.hpp"
#include "pack_test_tree.hpp"
#include "pe_test_image.hpp"

namespace corvanta::pack::test {
namespace {

// The reference's table: command -> {column -> status}, from the rows after
// the heading row "| command | success | changes | usage error | failure |".
std::map<std::string, std::map<std::string, int>> reference_table() {
  std::ifstream reference(fs::path(CORVANTA_SOURCE_DIR) / "docs/reference.md");
  std::map<std::string, std::map<std::string, int>> table;
  std::vector<std::string> columns;
  for (std::string line; std::getline(reference, line);) {
    if (line.starts_with("| command | success |")) {
      std::regex cell(R"(\|\s*([^|]*?)\s*(?=\|))");
      for (std::sregex_iterator it(line.begin(), line.end(), cell), end; it != end; ++it) columns.push_back((*it)[1]);
      continue;
    }
    if (columns.empty()) continue;
    if (!line.starts_with("| `")) {
      if (!table.empty()) break;
      continue;
    }
    std::vector<std::string> cells;
    std::regex cell(R"(\|\s*([^|]*?)\s*(?=\|))");
    for (std::sregex_iterator it(line.begin(), line.end(), cell), end; it != end; ++it) cells.push_back((*it)[1]);
    const std::string command = cells[0].substr(1, cells[0].find('`', 1) - 1);
    for (std::size_t i = 1; i < cells.size() && i < columns.size(); ++i)
      if (!cells[i].empty() && std::isdigit(static_cast<unsigned char>(cells[i][0])))
        table[command][columns[i]] = cells[i][0] - '0';
  }
  return table;
}

struct Fixture {
  TempTree tree;
  fs::path app, archive, other, launcher, stub;
  Fixture() {
    tree.file("app/corvanta.exe");
    tree.file("app/data.txt", "data");
    app = tree.root() / "app";
    stub = tree.file("stub.exe", stub_image());
    archive = tree.root() / "a.cva";
    other = tree.root() / "b.cva";
    launcher = tree.root() / "a.exe";
    EXPECT_EQ(run_cli({"pack", app.string(), "-o", archive.string(), "--no-cache"}).status, 0);
    tree.file("app/data.txt", "changed");
    EXPECT_EQ(run_cli({"pack", app.string(), "-o", other.string(), "--no-cache"}).status, 0);
    EXPECT_EQ(run_cli({"launcher", "--archive", archive.string(), "-o", launcher.string(), "--stub", stub.string(),
                       "--install-folder", "T"})
                  .status,
              0);
  }
};

TEST(ExitStatus, EveryCommandAsTheReferenceTableSays) {
  const auto table = reference_table();
  ASSERT_EQ(table.size(), 7u) << "the reference's table of exit statuses lists every command";
  Fixture f;
  const std::string missing = (f.tree.root() / "missing.cva").string();
  const std::string fresh = (f.tree.root() / "fresh").string();
  const std::string out = (f.tree.root() / "out.cva").string(), out_exe = (f.tree.root() / "out.exe").string();
  const std::string stub = f.stub.string();
  struct Run {
    std::vector<std::string> args;
    const char* column;
  };
  const std::map<std::string, std::vector<Run>> runs = {
      {"pack",
       {{{"pack", f.app.string(), "-o", out, "--no-cache"}, "success"},
        {{"pack", f.app.string(), "-o", out, "--no-such-option"}, "usage error"},
        {{"pack", f.app.string()}, "usage error"},
        {{"pack", f.app.string(), "-o", out, "--quality", "12"}, "usage error"},
        {{"pack", f.app.string(), "-o", out, "--window", "25"}, "usage error"},
        {{"pack", f.app.string(), "-o", out, "--part-size", "4K"}, "usage error"},
        {{"pack", f.app.string(), "-o", out, "--launch", "../x.exe"}, "usage error"},
        {{"pack", f.app.string(), "-o", out, "--jobs", "0"}, "usage error"},
        {{"pack", f.app.string(), "-o", out, "--exclude", "/"}, "usage error"},
        {{"pack", missing, "-o", out}, "failure"},
        {{"pack", f.app.string(), "-o", out, "--launch", "other.exe"}, "failure"},
        {{"pack", f.app.string(), "-o", out, "--exclude-from", missing}, "failure"}}},
      {"launcher",
       {{{"launcher", "--archive", f.archive.string(), "-o", out_exe, "--stub", stub, "--install-folder", "T"},
         "success"},
        {{"launcher", "--archive", f.archive.string(), "-o", out_exe, "--password", "x"}, "usage error"},
        {{"launcher", "--archive", f.archive.string(), "-o", out_exe, "--version", "1.2.3.4.5"}, "usage error"},
        {{"launcher", "--archive", f.archive.string(), "-o", out_exe, "--version", "70000"}, "usage error"},
        {{"launcher", "--archive", f.archive.string(), "-o", out_exe, "--install-folder", "a/b"}, "usage error"},
        {{"launcher", "--archive", f.archive.string(), "-o", out_exe, "--product-name", "a\tb"}, "usage error"},
        {{"launcher", f.app.string(), "-o", out_exe, "--quality", "-1"}, "usage error"},
        {{"launcher", "--archive", f.archive.string(), "-o", out_exe, "--quality", "5"}, "usage error"},
        {{"launcher", "--archive", missing, "-o", out_exe, "--stub", stub}, "failure"},
        {{"launcher", "--archive", f.archive.string(), "-o", out_exe, "--stub", missing}, "failure"}}},
      {"list",
       {{{"list", f.archive.string()}, "success"},
        {{"list", f.archive.string(), "--jobs", "0"}, "usage error"},
        {{"list"}, "usage error"},
        {{"list", missing}, "failure"}}},
      {"verify",
       {{{"verify", f.launcher.string()}, "success"},
        {{"verify", f.archive.string(), "--jobs", "x"}, "usage error"},
        {{"verify", missing}, "failure"},
        {{"verify", stub}, "failure"}}},
      {"info",
       {{{"info", f.launcher.string()}, "success"},
        {{"info", f.launcher.string(), "--jobs", "2"}, "usage error"},
        {{"info", missing}, "failure"}}},
      {"extract",
       {{{"extract", f.archive.string(), fresh}, "success"},
        {{"extract", f.archive.string(), fresh + "2", "--jobs", "0"}, "usage error"},
        {{"extract", missing, fresh + "3"}, "failure"},
        {{"extract", f.archive.string(), f.app.string()}, "failure"}}},
      {"diff",
       {{{"diff", f.archive.string(), f.archive.string()}, "success"},
        {{"diff", f.archive.string(), f.other.string()}, "changes"},
        {{"diff", f.archive.string(), f.other.string(), "--jobs", "0"}, "usage error"},
        {{"diff", f.archive.string()}, "usage error"},
        {{"diff", f.archive.string(), missing}, "failure"}}},
  };
  ASSERT_EQ(runs.size(), table.size());
  for (const auto& [command, cases] : runs) {
    ASSERT_TRUE(table.contains(command)) << command << " is not in the reference's table";
    for (const Run& run : cases) {
      const auto column = table.at(command).find(run.column);
      ASSERT_NE(column, table.at(command).end()) << command << ": no " << run.column << " column";
      const CliResult result = run_cli(run.args);
      EXPECT_EQ(result.status, column->second) << testing::PrintToString(run.args) << ": " << result.err;
    }
  }
}

TEST(ExitStatus, JsonFailuresAreOneObjectOnStandardOutputToo) {
  Fixture f;
  const std::string missing = (f.tree.root() / "missing.cva").string();
  const std::string out = (f.tree.root() / "out.cva").string();
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"list", missing, "--json"}, 1},
      {{"verify", missing, "--json"}, 1},
      {{"info", missing, "--json"}, 1},
      {{"diff", f.archive.string(), missing, "--json"}, 2},
      {{"pack", missing, "-o", out, "--json"}, 1},
      {{"pack", f.app.string(), "-o", out, "--json", "--quality", "12"}, 2},
      {{"launcher", "--archive", missing, "-o", out, "--json", "--stub", f.stub.string()}, 1},
      {{"list", "--json"}, 2},
      {{"list", f.archive.string(), "--json", "--jobs", "0"}, 2},
      {{"pack", f.app.string(), "--json", "--no-such-option"}, 2},
  };
  for (const auto& [args, status] : cases) {
    const CliResult result = run_cli(args);
    EXPECT_EQ(result.status, status) << testing::PrintToString(args);
    // The line on standard error, and its text as the object's error.
    ASSERT_TRUE(result.err.starts_with("corvanta-pack: ")) << result.err;
    std::string text = result.err.substr(15, result.err.size() - 16);
    if (const std::size_t see = text.rfind(" (see corvanta-pack "); see != std::string::npos) text.resize(see);
    EXPECT_EQ(result.out, "{\"error\":" + json_string(text) + ",\"status\":" + std::to_string(status) + "}\n")
        << testing::PrintToString(args);
  }
  // A value that reads "--json" is no request for JSON.
  const CliResult described = run_cli({"launcher", "--archive", missing, "-o", out, "--description", "--json"});
  EXPECT_EQ(described.status, 1);
  EXPECT_EQ(described.out, "");
  // Success prints the command's own document, once.
  const CliResult listed = run_cli({"list", f.archive.string(), "--json"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out.rfind("{\"file\":", 0), 0u) << listed.out;
  EXPECT_EQ(listed.out.find("\"error\""), std::string::npos);
}

TEST(DiffCommand, AVersionThatGoesBackwardsIsFlagged) {
  Fixture f;
  const fs::path newer = f.tree.root() / "newer.exe", older = f.tree.root() / "older.exe";
  for (const auto& [exe, version] : {std::pair{newer, "21.7.0.1"}, std::pair{older, "1.0.0.0"}})
    ASSERT_EQ(run_cli({"launcher", "--archive", f.archive.string(), "-o", exe.string(), "--stub", f.stub.string(),
                       "--install-folder", "T", "--version", version})
                  .status,
              0);
  const CliResult back = run_cli({"diff", newer.string(), older.string()});
  EXPECT_NE(back.out.find("version block: file version: 21.7.0.1 -> 1.0.0.0 (goes backwards)\n"), std::string::npos)
      << back.out;
  EXPECT_NE(back.out.find("version block: product version: 21.7.0.1 -> 1.0.0.0 (goes backwards)\n"),
            std::string::npos)
      << back.out;
  const CliResult forward = run_cli({"diff", older.string(), newer.string()});
  EXPECT_NE(forward.out.find("version block: file version: 1.0.0.0 -> 21.7.0.1\n"), std::string::npos) << forward.out;
  EXPECT_EQ(forward.out.find("backwards"), std::string::npos) << forward.out;
  const CliResult json = run_cli({"diff", newer.string(), older.string(), "--json"});
  EXPECT_NE(json.out.find("{\"field\":\"file version\",\"old\":\"21.7.0.1\",\"new\":\"1.0.0.0\",\"backwards\":true}"),
            std::string::npos)
      << json.out;
  const CliResult json_forward = run_cli({"diff", older.string(), newer.string(), "--json"});
  EXPECT_NE(json_forward.out.find("\"new\":\"21.7.0.1\",\"backwards\":false}"), std::string::npos) << json_forward.out;
  // Number by number, not as text: 1.10 is above 1.9.
  const fs::path ten = f.tree.root() / "ten.exe", nine = f.tree.root() / "nine.exe";
  for (const auto& [exe, version] : {std::pair{ten, "1.10"}, std::pair{nine, "1.9"}})
    ASSERT_EQ(run_cli({"launcher", "--archive", f.archive.string(), "-o", exe.string(), "--stub", f.stub.string(),
                       "--install-folder", "T", "--version", version})
                  .status,
              0);
  EXPECT_EQ(run_cli({"diff", nine.string(), ten.string()}).out.find("backwards"), std::string::npos);
  EXPECT_NE(run_cli({"diff", ten.string(), nine.string()}).out.find("1.10.0.0 -> 1.9.0.0 (goes backwards)"),
            std::string::npos);
}

}  // namespace
}  // namespace corvanta::pack::test
