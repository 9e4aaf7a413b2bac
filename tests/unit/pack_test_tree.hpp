// Helpers for the packer's tests: fixture trees in a temporary folder, the
// command line run in-process or as the built program, and hand-made
// archives.
#pragma once

#include <brotli/encode.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "brotli_stream.hpp"
#include "cli.hpp"

namespace corvanta::pack::test {

namespace fs = std::filesystem;
using corvanta::test::Bytes;
using corvanta::test::brotli_stream;
using corvanta::test::random_bytes;

// The headers the packer reads of a launch path: a DOS header pointing at a
// PE header for an x64 executable image (not a DLL), then `body`. Not a
// program Windows could run, which no packer test needs.
inline Bytes windows_program(const Bytes& body = {}) {
  constexpr std::size_t HEADERS = 64 + 24 + 2;
  Bytes bytes(HEADERS + body.size(), 0);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  bytes[0x3C] = 64;  // e_lfanew
  const std::uint8_t pe[] = {'P', 'E', 0, 0, 0x64, 0x86};
  std::copy(std::begin(pe), std::end(pe), bytes.begin() + 64);
  bytes[64 + 20] = 0xF0;  // SizeOfOptionalHeader
  bytes[64 + 22] = 0x22;  // EXECUTABLE_IMAGE | LARGE_ADDRESS_AWARE
  bytes[64 + 24] = 0x0B;  // PE32+
  bytes[64 + 25] = 0x02;
  std::copy(body.begin(), body.end(), bytes.begin() + HEADERS);
  return bytes;
}

// A fresh folder under the system's temporary folder, removed with all it
// holds when the test ends.
class TempTree {
 public:
  TempTree() {
    std::string pattern = (fs::temp_directory_path() / "corvanta_pack_test.XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~TempTree() {
    std::error_code ignored;
    // Unreadable fixtures would stop the removal.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto it = fs::recursive_directory_iterator(root_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored))
      if (!it->is_symlink())
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }

  // Writes `content` to `relative`, creating the folders on the way.
  fs::path file(const std::string& relative, const Bytes& content) const {
    fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return path;
  }
  fs::path file(const std::string& relative, std::string_view text) const {
    return file(relative, Bytes(text.begin(), text.end()));
  }
  // A file of one byte, "x"; a program's headers when the name ends in
  // ".exe", as the packer takes only a program as the launch path.
  fs::path file(const std::string& relative) const {
    return relative.ends_with(".exe") ? file(relative, windows_program()) : file(relative, "x");
  }
  fs::path folder(const std::string& relative) const {
    fs::create_directories(root_ / relative);
    return root_ / relative;
  }

 private:
  fs::path root_;
};

inline Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct CliResult {
  int status;
  std::string out;
  std::string err;
};

// The command line run in-process, standard error not a terminal.
inline CliResult run_cli(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int status = corvanta::pack::run_cli(args, out, err, false);
  return {status, out.str(), err.str()};
}

// The built corvanta-pack run as a process, its standard error captured.
inline CliResult run_program(const std::vector<std::string>& args, const fs::path& scratch) {
  std::string command = CORVANTA_PACK_EXECUTABLE;
  for (const std::string& arg : args) command += " '" + arg + "'";
  fs::path err_file = scratch / "stderr.txt";
  command += " 2>'" + err_file.string() + "'";
  CliResult result{-1, {}, {}};
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) != 0;) result.out.append(buffer, n);
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  Bytes err = read_bytes(err_file);
  result.err.assign(err.begin(), err.end());
  fs::remove(err_file);
  return result;
}

// `err` without the one summary line a successful pack or launcher ends
// with ("corvanta-pack: OUT: ..."); with "(no summary line for OUT)" in its
// place when there is none, so that a comparison with what else is expected
// fails.
inline std::string without_summary(const std::string& err, const fs::path& output) {
  const std::string start = "corvanta-pack: " + output.string() + ": ";
  const std::size_t at = err.rfind(start);
  const std::size_t end = at == std::string::npos ? at : err.find('\n', at);
  if (at == std::string::npos || end == std::string::npos || end + 1 != err.size() ||
      (at != 0 && err[at - 1] != '\n') || err.find(" bytes", at) > end)
    return err + "(no summary line for " + output.string() + ")";
  return err.substr(0, at);
}

// An archive assembled record by record, for faults the packer never makes.
struct HandRecord {
  std::string path;
  Bytes stream;
  std::string digest;  // the 32 bytes stored
};

inline Bytes hand_archive(const std::vector<HandRecord>& records, std::string_view launch_path) {
  Bytes out{'c', 'o', 'r', 'v', 'a', 'n', 't', 'a'};
  auto u32 = [&](std::size_t v) {
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  for (const HandRecord& r : records) {
    u32(r.path.size());
    out.insert(out.end(), r.path.begin(), r.path.end());
    u32(r.stream.size());
    out.insert(out.end(), r.stream.begin(), r.stream.end());
    out.insert(out.end(), r.digest.begin(), r.digest.end());
  }
  out.insert(out.end(), {'c', 'o', 'r', 'v', 'a', 'n', 't', 'a'});
  out.insert(out.end(), launch_path.begin(), launch_path.end());
  return out;
}

// The names in `dir`, sorted: compared before and after a refused run to
// show that no temporary file was left behind.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The cases of a table that cannot run here, each with why. Once the others
// have run, the test ends with GTEST_SKIP naming them, so that a case never
// run is never counted as passed.
class CasesNotRun {
 public:
  void add(const std::string& name, const std::string& why) {
    text_ += (text_.empty() ? "" : "; ") + name + ": " + why;
  }
  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace corvanta::pack::test
