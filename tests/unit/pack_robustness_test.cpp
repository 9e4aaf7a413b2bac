// The built packer (corvanta-pack, run as a process) on trees that fight
// back: files it cannot read, files that vanish or change size while it
// packs, names Windows cannot hold, 10,000 small files and a 1 GB file. Each
// run must end one of two ways: an archive whose every file decodes to what
// the tree held, or a refusal that names the file, with no archive and no
// temporary left behind. Never a broken archive. Outputs that must not be
// replaced (devices, pipes, links, folders), the mode and owner of one that
// is, and signals that end a run at any moment. Extracting a gigabyte: in
// little memory, onto a full disk, stopped by a signal or killed outright.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <brotli/decode.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "bin_reader.hpp"
#include "fatal.hpp"
#include "temp_file.hpp"
#include "pack_test_tree.hpp"
#include "pe_test_image.hpp"

namespace corvanta::pack::test {
namespace {

constexpr uid_t NOBODY = 65534;

struct PackerRun {
  int status = -1;    // the exit status; -1 when the packer died of a signal
  int signal = 0;
  std::string err;
  long peak_kib = 0;  // the packer's peak resident memory, as last seen
};

// The high-water mark of resident memory of `pid` once it runs the packer,
// in KiB; 0 before its exec. Not the rusage of the ended child: that also
// counts the forked copy of this test process from before the exec.
long packer_high_water_kib(pid_t pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream comm(proc + "/comm");
  std::string name;
  if (!std::getline(comm, name) || name != "corvanta-pack") return 0;
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

// A copy of the built packer that an unprivileged user can run: the build
// tree may lie below a folder only its owner can enter (a checkout under
// /root, or in a fresh `mktemp -d`). Beside the test trees, in the system's
// temporary folder, and removed when the tests end.
class PackerForNobody {
 public:
  PackerForNobody() {
    std::string pattern = (fs::temp_directory_path() / "corvanta_pack_nobody.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    folder_ = pattern;
    fs::copy_file(CORVANTA_PACK_EXECUTABLE, folder_ / "corvanta-pack");
    ::chmod(folder_.c_str(), 0755);
    ::chmod((folder_ / "corvanta-pack").c_str(), 0755);
  }
  ~PackerForNobody() {
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }
  std::string path() const { return (folder_ / "corvanta-pack").string(); }

 private:
  fs::path folder_;
};

const std::string& packer_for_nobody() {
  static PackerForNobody copy;
  static const std::string path = copy.path();
  return path;
}

// Runs the built packer with `args`, no shell between, standard error
// captured, its memory high-water mark sampled while it runs (a streaming
// packer's peak lasts, so sampling finds it). With `as_nobody` it runs as an
// unprivileged user, for whom file modes count (root reads anything). An
// alarm ends a packer that hangs, for instance on a named pipe it should
// never have opened. `env` sets variables for the packer alone; `limits`
// bound its time and memory, and `in_child` runs in the child just before the
// packer starts (to set a limit of its own).
struct RunLimits {
  unsigned alarm_seconds = 120;
  rlim_t address_space = RLIM_INFINITY;  // keeps a packer that reads without end off the machine's memory
  std::function<void()> in_child;
};

PackerRun run_packer(const std::vector<std::string>& args, bool as_nobody = false,
                     const std::vector<std::pair<std::string, std::string>>& env = {},
                     const RunLimits& limits = {}) {
  std::vector<std::string> words{as_nobody ? packer_for_nobody() : std::string(CORVANTA_PACK_EXECUTABLE)};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_ends[1], STDERR_FILENO);
    int null = ::open("/dev/null", O_WRONLY);  // what verify prints is not looked at
    ::dup2(null, STDOUT_FILENO);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0))
      ::_exit(125);
    if (limits.address_space != RLIM_INFINITY) {
#if defined(__SANITIZE_ADDRESS__)
      // AddressSanitizer reserves terabytes of address space for its shadow
      // at start, which any address-space limit refuses: bound the resident
      // memory through its own option instead.
      const char* given = std::getenv("ASAN_OPTIONS");
      const std::string options = std::string(given ? given : "") + ":hard_rss_limit_mb=" +
                                  std::to_string(limits.address_space >> 20);
      ::setenv("ASAN_OPTIONS", options.c_str(), 1);
#else
      const rlimit memory{limits.address_space, limits.address_space};
      ::setrlimit(RLIMIT_AS, &memory);
#endif
    }
    if (limits.in_child) limits.in_child();
    ::alarm(limits.alarm_seconds);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  PackerRun run;
  struct pollfd err_pipe {pipe_ends[0], POLLIN, 0};
  char buffer[4096];
  for (;;) {
    run.peak_kib = std::max(run.peak_kib, packer_high_water_kib(child));
    if (::poll(&err_pipe, 1, 5) == 0) continue;
    ssize_t n = ::read(pipe_ends[0], buffer, sizeof buffer);
    if (n <= 0) break;  // the packer has closed its standard error: it is ending
    run.err.append(buffer, n);
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

// Root reads every file whatever its mode, so the unreadable cases drop to
// an unprivileged user. Skipped, with the reason, where no such user can be
// taken or cannot reach the temporary folder the trees and the packer's copy
// lie in; otherwise nothing.
std::optional<std::string> why_not_as_nobody() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (::geteuid() != 0) return "not running as root, so cannot switch to an unprivileged user";
    const std::string packer = packer_for_nobody();
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(1);
      ::_exit(::access(packer.c_str(), X_OK) == 0 ? 0 : 2);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 1) return "cannot switch to user " + std::to_string(NOBODY);
    if (WEXITSTATUS(status) != 0)
      return "user " + std::to_string(NOBODY) + " cannot reach the temporary folder " +
             fs::temp_directory_path().string() + " (set TMPDIR to one it can)";
    return std::nullopt;
  }();
  return reason;
}

// {archive path: content} of every record, each stream decoded by the
// launcher's own decoder; a record that does not decode fails the test.
std::map<std::string, Bytes> unpack(const fs::path& archive_file) {
  Bytes archive = read_bytes(archive_file);
  std::map<std::string, Bytes> files;
  ArchiveIndex index = BinReader(ByteView(archive.data(), archive.size())).read_index();
  for (const FileEntry& entry : index.entries) {
    std::optional<OutputBuffer> content = decompress_entry(entry);
    EXPECT_TRUE(content) << entry.path << ": stream does not decode";
    if (content) files[entry.path] = Bytes(content->data(), content->data() + content->size());
  }
  return files;
}

std::string archive_path(const std::string& relative) {
  std::string path = ".\\" + relative;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// No archive, no temporary beside where it would have been.
void expect_nothing_written(const fs::path& out_dir) {
  EXPECT_TRUE(fs::is_empty(out_dir)) << "left behind: " << testing::PrintToString(names_in(out_dir));
}

struct Refusal {
  const char* name;
  std::function<fs::path(const TempTree&)> make;  // gives the path the report must name
  const char* why;
  bool unreadable_by_mode = false;  // needs a user for whom file modes count
};

TEST(PackRobustness, WhatCannotBeReadIsRefusedByName) {
  const Refusal cases[] = {
      {"file with mode 000", [](const TempTree& t) {
         fs::path p = t.file("app/data/secret.bin", random_bytes(1000, 1));
         ::chmod(p.c_str(), 0);
         return p;
       }, "Permission denied", true},
      {"folder with mode 000", [](const TempTree& t) {
         fs::path p = t.folder("app/locked");
         t.file("app/locked/inside.txt");
         ::chmod(p.c_str(), 0);
         return p;
       }, "Permission denied", true},
      {"folder that can be entered but not listed", [](const TempTree& t) {
         fs::path p = t.folder("app/blind");
         t.file("app/blind/inside.txt");
         ::chmod(p.c_str(), 0311);
         return p;
       }, "Permission denied", true},
      // Opening a named pipe for reading would wait for a writer for ever.
      {"named pipe", [](const TempTree& t) {
         fs::path p = t.root() / "app/data/pipe";
         ::mkfifo(p.c_str(), 0644);
         return p;
       }, "pipe"},
      {"character device", [](const TempTree& t) {
         fs::path p = t.root() / "app/data/null";
         if (::mknod(p.c_str(), S_IFCHR | 0644, ::makedev(1, 3)) != 0) return fs::path();
         return p;
       }, "not a regular file"},
      // Deeper than a Linux path can be named in one call (PATH_MAX, 4096).
      {"path too long for the system", [](const TempTree& t) {
         std::string deep = "app";
         for (int i = 0; i < 20; ++i) deep += "/" + std::string(250, 'd');
         int fd = ::open(t.root().c_str(), O_RDONLY | O_DIRECTORY);
         for (std::size_t start = 0; start < deep.size();) {
           std::size_t end = deep.find('/', start);
           std::string part = deep.substr(start, end == std::string::npos ? std::string::npos : end - start);
           ::mkdirat(fd, part.c_str(), 0755);
           int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
           ::close(fd);
           fd = next;
           start = end == std::string::npos ? deep.size() : end + 1;
         }
         int file = ::openat(fd, "leaf.txt", O_WRONLY | O_CREAT, 0644);
         ::close(file);
         ::close(fd);
         return t.root() / "app" / std::string(250, 'd');  // every report names a path below here
       }, "File name too long"},
  };
  CasesNotRun not_run;
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    bool as_nobody = c.unreadable_by_mode && ::geteuid() == 0;
    if (as_nobody && why_not_as_nobody()) {
      not_run.add(c.name, "running as root, which reads any file, and " + *why_not_as_nobody());
      continue;
    }
    TempTree tree;
    tree.file("app/corvanta.exe");
    tree.file("app/data/x.dat", random_bytes(5000, 2));
    fs::path offender = c.make(tree);
    if (offender.empty()) {
      not_run.add(c.name, "cannot be made here");
      continue;
    }
    fs::path out_dir = tree.folder("out");
    if (as_nobody) {  // the unprivileged packer must reach the tree and write its output
      ::chmod(tree.root().c_str(), 0755);
      ::chmod(out_dir.c_str(), 0777);
    }
    PackerRun run = run_packer(
        {"pack", (tree.root() / "app").string(), "-o", (out_dir / "app.bin").string(), "--no-cache"}, as_nobody);
    EXPECT_EQ(run.signal, 0) << "the packer hung or crashed";
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(offender.string()), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
    expect_nothing_written(out_dir);
  }
  if (!not_run.empty()) GTEST_SKIP() << not_run.text();
}

// A cache folder the packer cannot even look at, because it lies below a
// folder the user may not enter (a service account whose HOME is another
// user's, `sudo -u` without -H), costs one warning and nothing else.
TEST(PackRobustness, ACacheFolderThatCannotBeLookedAtIsOneWarning) {
  const bool as_nobody = ::geteuid() == 0;
  if (as_nobody && why_not_as_nobody()) GTEST_SKIP() << *why_not_as_nobody();
  TempTree tree;
  tree.file("app/corvanta.exe", windows_program(random_bytes(3000, 3)));
  tree.file("app/data/x.dat", random_bytes(5000, 4));
  fs::path out_dir = tree.folder("out");
  // Root enters any folder; for root the packer runs as an unprivileged user.
  fs::path locked = tree.folder("locked");
  ::chmod(locked.c_str(), as_nobody ? 0700 : 0);
  ::chmod(tree.root().c_str(), 0755);
  ::chmod(out_dir.c_str(), 0777);
  struct Case {
    const char* name;
    std::pair<std::string, std::string> variable;
  };
  const Case cases[] = {
      {"HOME below it", {"HOME", (locked / "home").string()}},
      {"XDG_CACHE_HOME below it", {"XDG_CACHE_HOME", (locked / "cache").string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> env{c.variable};
    if (c.variable.first == "HOME") env.push_back({"XDG_CACHE_HOME", ""});  // ignored when not absolute
    const fs::path archive = out_dir / "app.bin";
    PackerRun run = run_packer({"pack", (tree.root() / "app").string(), "-o", archive.string()}, as_nobody, env);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string warnings = test::without_summary(run.err, archive);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find("cache " + (locked / "").string()), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("packing goes on without it"), std::string::npos) << run.err;
    EXPECT_EQ(unpack(archive).size(), 2u);
    fs::remove(archive);
  }
  ::chmod(locked.c_str(), 0700);  // so that the tree can be removed
}

struct NameCase {
  const char* relative;  // a file, with the folders on its way
  const char* why;       // part of the refusal; nullptr: Windows can hold it, so it is packed
  const char* offender = nullptr;  // the path the refusal names, when not `relative`
};

TEST(PackRobustness, NamesWindowsCannotHoldAreRefusedOthersArePacked) {
  // 244 bytes: within a Linux name's 255 and a Windows name's 255 units.
  const std::string long_name = std::string(240, 'n') + ".txt";
  const NameCase cases[] = {
      {"a<b.txt", "'<'"}, {"a>b.txt", "'>'"}, {"a|b.txt", "'|'"}, {"a*b.txt", "'*'"},
      {"a\"b.txt", "'\"'"}, {"what?/f.txt", "'?'", "what?"}, {"c:d/f.txt", "':'", "c:d"},
      {"back\\slash", "'\\'"}, {"tab\there", "control"}, {"unit\x1fsep", "control"},
      {"ends-in-dot.", "dot"}, {"ends in space /f.txt", "space", "ends in space "},
      {"CON", "reserved"}, {"aux.txt", "reserved"}, {"Lpt9.log", "reserved"}, {"data/nul.tar.gz", "reserved"},
      {"COM1", "reserved"}, {"PRN/f", "reserved", "PRN"}, {"\xff\xfe.bin", "UTF-8"},
      {"over\xc0\xaflong", "UTF-8"}, {"surrogate-\xed\xa0\x80", "UTF-8"},
      // Names that look close to the refused ones but are fine on Windows.
      {"CONSOLE.txt", nullptr}, {"COM10", nullptr}, {"nul_", nullptr}, {"a.b.c", nullptr},
      {".hidden", nullptr}, {"x..y", nullptr}, {"space inside.txt", nullptr}, {"  leading", nullptr},
      {"caf\xc3\xa9/\xe4\xb8\xad\xe6\x96\x87.txt", nullptr}, {"emoji-\xf0\x9f\x98\x80.txt", nullptr},
      {"semi;colon,comma=eq+plus[1]{2}#3%4&5'6`7~8!9@^.txt", nullptr},
      {long_name.c_str(), nullptr},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.relative);
    TempTree tree;
    tree.file("app/corvanta.exe");
    Bytes content = random_bytes(777, 3);
    tree.file(std::string("app/") + c.relative, content);
    fs::path out_dir = tree.folder("out");
    fs::path archive = out_dir / "app.bin";
    PackerRun run = run_packer({"pack", (tree.root() / "app").string(), "-o", archive.string()});
    EXPECT_EQ(run.signal, 0);
    if (c.why) {
      EXPECT_EQ(run.status, 1) << "not refused";
      fs::path offender = tree.root() / "app" / (c.offender ? c.offender : c.relative);
      EXPECT_NE(run.err.find(offender.string()), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
      expect_nothing_written(out_dir);
    } else {
      ASSERT_EQ(run.status, 0) << run.err;
      std::map<std::string, Bytes> files = unpack(archive);
      EXPECT_EQ(files[archive_path(c.relative)], content);
      EXPECT_EQ(files.size(), 2u);
    }
  }
}

// One change made to a file while the packer may be reading it: each keeps
// the file's content a known whole (or removes it), so whatever the packer
// reads is either a version the file really had, or torn, which it must see
// by the size and refuse.
struct Change {
  const char* name;
  // Makes the change; gives the file's new content, or nothing when gone.
  std::function<std::optional<Bytes>(const fs::path&, const Bytes&)> apply;
};

const Change CHANGES[] = {
    {"truncated to half", [](const fs::path& p, const Bytes& old) -> std::optional<Bytes> {
       fs::resize_file(p, old.size() / 2);
       return Bytes(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(old.size() / 2));
     }},
    {"truncated to nothing", [](const fs::path& p, const Bytes&) -> std::optional<Bytes> {
       fs::resize_file(p, 0);
       return Bytes{};
     }},
    {"grew", [](const fs::path& p, const Bytes& old) -> std::optional<Bytes> {
       std::ofstream(p, std::ios::app | std::ios::binary) << "grown";
       Bytes now = old;
       now.insert(now.end(), {'g', 'r', 'o', 'w', 'n'});
       return now;
     }},
    {"deleted", [](const fs::path& p, const Bytes&) -> std::optional<Bytes> {
       fs::remove(p);
       return std::nullopt;
     }},
    // Written outside the tree first, so the packer never meets the new file
    // under a name of its own.
    {"replaced by a larger file", [](const fs::path& p, const Bytes& old) -> std::optional<Bytes> {
       Bytes now = random_bytes(old.size() + 1000, old.size());
       fs::path staged = p.parent_path().parent_path().parent_path().parent_path() / "staging" / p.filename();
       write_bytes(staged, now);
       fs::rename(staged, p);
       return now;
     }},
};

TEST(PackRobustness, FilesChangingWhilePackedArePackedWholeOrRefused) {
  constexpr int FILES = 400;
  constexpr int VICTIMS = 120;  // every third file, a change each
  int packed = 0, refused = 0;
  // First with every change made before the packer starts, which must pack
  // the tree as it then is; then with the changes starting at several
  // moments after the packer does. Where those land differs from run to run
  // (mostly while it reads; a late start may find it done), and either
  // outcome is checked in full.
  constexpr int BEFORE = -1;
  for (int delay_ms : {BEFORE, 0, 2, 5, 10, 20, 40}) {
    SCOPED_TRACE(delay_ms == BEFORE ? std::string("changes made before packing")
                                    : "changes from " + std::to_string(delay_ms) + " ms on");
    TempTree tree;
    std::map<std::string, std::set<std::optional<Bytes>>> versions;  // archive path: contents it had
    tree.file("app/corvanta.exe");
    versions[".\\corvanta.exe"].insert(windows_program());
    std::vector<std::pair<fs::path, Bytes>> victims;
    for (int i = 0; i < FILES; ++i) {
      std::string rel = "data/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".bin";
      Bytes content = random_bytes(20000 + 97 * i, i);
      fs::path path = tree.file("app/" + rel, content);
      versions[archive_path(rel)].insert(content);
      if (i % 3 == 1 && static_cast<int>(victims.size()) < VICTIMS) victims.emplace_back(path, content);
    }
    std::map<fs::path, std::string> victim_paths;
    for (auto& [path, content] : victims)
      victim_paths[path] = archive_path(fs::relative(path, tree.root() / "app").string());

    tree.folder("staging");
    fs::path out_dir = tree.folder("out");
    fs::path archive = out_dir / "app.bin";
    std::atomic<bool> done{false};
    auto change_victims = [&] {
      for (std::size_t i = 0; i < victims.size() && !done; ++i) {
        auto& [path, content] = victims[i];
        std::optional<Bytes> now = CHANGES[i % std::size(CHANGES)].apply(path, content);
        // Made before: the file's old content is no longer a right answer.
        if (delay_ms == BEFORE) versions[victim_paths[path]].clear();
        versions[victim_paths[path]].insert(std::move(now));
        if (delay_ms != BEFORE) std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    };
    if (delay_ms == BEFORE) change_victims();
    std::thread changer([&] {
      if (delay_ms == BEFORE) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      change_victims();
    });
    PackerRun run = run_packer({"pack", (tree.root() / "app").string(), "-o", archive.string(), "--quality", "5",
                                "--jobs", "4"});
    done = true;
    changer.join();

    ASSERT_EQ(run.signal, 0) << run.err;
    if (delay_ms == BEFORE) {
      EXPECT_EQ(run.status, 0) << "a tree changed before packing was refused: " << run.err;
    }
    if (run.status != 0) {
      ++refused;
      EXPECT_EQ(run.status, 1) << run.err;
      bool names_a_victim = false;
      for (auto& [path, rel] : victim_paths) names_a_victim |= run.err.find(path.string() + ": ") != std::string::npos;
      EXPECT_TRUE(names_a_victim) << "the refusal names no changed file: " << run.err;
      expect_nothing_written(out_dir);
      continue;
    }
    ++packed;
    EXPECT_EQ(run_packer({"verify", archive.string()}).status, 0);
    std::map<std::string, Bytes> files = unpack(archive);
    for (auto& [path, content] : files) {
      ASSERT_TRUE(versions.count(path)) << path << ": not a file of the tree";
      EXPECT_TRUE(versions[path].count(content)) << path << ": content the file never had";
    }
    // Only a deleted file may be missing.
    for (auto& [path, had] : versions) {
      if (!had.count(std::nullopt)) {
        EXPECT_TRUE(files.count(path)) << path << ": left out";
      }
    }
    EXPECT_EQ(names_in(out_dir), std::vector<std::string>{"app.bin"});
  }
  std::printf("  changing trees: %d packed whole, %d refused naming a changed file\n", packed, refused);
}

// d<i / 500>/f<i>.txt: 20 folders of 500 files.
std::string small_file_name(int i) {
  std::string name = "d";
  name += std::to_string(i / 500);
  name += "/f";
  name += std::to_string(i);
  name += ".txt";
  return name;
}

TEST(PackRobustness, TenThousandSmallFiles) {
  constexpr int FILES = 10000;
  TempTree tree;
  tree.file("app/corvanta.exe");
  for (int i = 0; i < FILES; ++i) tree.file("app/" + small_file_name(i), "small file " + std::to_string(i) + "\n");
  fs::path archive = tree.root() / "app.bin";
  PackerRun run = run_packer({"pack", (tree.root() / "app").string(), "-o", archive.string(), "--quality", "5"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run_packer({"verify", archive.string()}).status, 0);
  std::map<std::string, Bytes> files = unpack(archive);
  EXPECT_EQ(files.size(), FILES + 1u);
  for (int i : {0, 1, 499, 500, 4321, FILES - 1}) {
    std::string text = "small file " + std::to_string(i) + "\n";
    EXPECT_EQ(files[archive_path(small_file_name(i))], Bytes(text.begin(), text.end()));
  }
}

TEST(PackRobustness, OneGigabyteFileAtQualityOne) {
  constexpr std::uint64_t SIZE = std::uint64_t{1} << 30;
  TempTree tree;
  tree.file("app/corvanta.exe");
  // Sparse: a gigabyte of zeros that takes no disk space.
  fs::path big = tree.file("app/data/big.bin", Bytes{});
  fs::resize_file(big, SIZE);
  fs::path archive = tree.root() / "app.bin";
  PackerRun pack = run_packer({"pack", (tree.root() / "app").string(), "-o", archive.string(), "--quality", "1"});
  ASSERT_EQ(pack.status, 0) << pack.err;
  PackerRun verify = run_packer({"verify", archive.string()});
  EXPECT_EQ(verify.status, 0) << verify.err;
  // Sane: neither holds the file whole (the bound leaves room for the
  // sanitizers' own memory).
  EXPECT_GT(pack.peak_kib, 0) << "the packer's memory was never seen";
  EXPECT_LT(pack.peak_kib, 512 * 1024);
  EXPECT_GT(verify.peak_kib, 0) << "the packer's memory was never seen";
  EXPECT_LT(verify.peak_kib, 512 * 1024);
  std::printf("  1 GB file: archive %llu bytes, peak memory %ld MiB packing, %ld MiB verifying\n",
              static_cast<unsigned long long>(fs::file_size(archive)), pack.peak_kib / 1024,
              verify.peak_kib / 1024);

  // The record itself, checked without decoding a gigabyte into memory here.
  Bytes bytes = read_bytes(archive);
  ArchiveIndex index = BinReader(ByteView(bytes.data(), bytes.size())).read_index();
  ASSERT_EQ(index.entries.size(), 2u);
  const FileEntry& entry = index.entries[1];
  EXPECT_EQ(entry.path, ".\\data\\big.bin");
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  const std::uint8_t* next_in = entry.data.data();
  std::size_t available_in = entry.data.size();
  std::vector<std::uint8_t> chunk(1 << 20);
  std::uint64_t total = 0;
  bool all_zero = true;
  BrotliDecoderResult result;
  do {
    std::uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
    std::size_t got = chunk.size() - available_out;
    all_zero = all_zero && std::all_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got),
                                       [](std::uint8_t b) { return b == 0; });
    total += got;
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(decoder);
  EXPECT_EQ(result, BROTLI_DECODER_RESULT_SUCCESS);
  EXPECT_EQ(total, SIZE);
  EXPECT_TRUE(all_zero);
  // The MD5 of 2^30 zero bytes.
  EXPECT_EQ(std::string(entry.md5.begin(), entry.md5.end()), "cd573cfaace07e7949bc0c46028904ff");
}


// What may stand at the output path: anything but a regular file is refused
// before any work and left exactly as it was.
struct OutputCase {
  const char* name;
  std::function<bool(const fs::path&)> make;  // false: cannot be made here
  const char* why;
};

TEST(PackRobustness, AnOutputThatIsNotARegularFileIsRefusedAndLeftAsItIs) {
  const OutputCase cases[] = {
      {"named pipe", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0644) == 0; }, "is a named pipe"},
      // /dev/null's own numbers: what `-o /dev/null` run as root would have replaced.
      {"character device",
       [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0; },
       "is a character device"},
      {"socket",
       [](const fs::path& p) {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         if (p.native().size() >= sizeof address.sun_path) return false;
         std::strcpy(address.sun_path, p.c_str());
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         ::close(fd);
         return bound;
       },
       "is a socket"},
      // Written through, the link would send the archive wherever it points.
      {"symbolic link to a file",
       [](const fs::path& p) {
         write_bytes(p.parent_path().parent_path() / "elsewhere.bin", {'k', 'e', 'p', 't'});
         fs::create_symlink("../elsewhere.bin", p);
         return true;
       },
       "is a symbolic link"},
      {"dangling symbolic link",
       [](const fs::path& p) {
         fs::create_symlink("../nowhere.bin", p);
         return true;
       },
       "is a symbolic link"},
      {"folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         write_bytes(p / "keep", {'k'});
         return true;
       },
       "is a folder"},
  };
  CasesNotRun not_run;
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.file("app/corvanta.exe");
    tree.file("app/data/x.dat", random_bytes(5000, 2));
    fs::path out_dir = tree.folder("out");
    fs::path output = out_dir / "app.bin";
    if (!c.make(output)) {
      not_run.add(c.name, "cannot be made here");
      continue;
    }
    struct stat before {};
    ASSERT_EQ(::lstat(output.c_str(), &before), 0);
    const std::vector<std::string> names = names_in(out_dir);

    PackerRun run = run_packer({"pack", (tree.root() / "app").string(), "-o", output.string()});
    EXPECT_EQ(run.signal, 0) << "the packer hung or crashed";
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(output.string() + ": " + c.why), std::string::npos) << run.err;
    struct stat after {};
    ASSERT_EQ(::lstat(output.c_str(), &after), 0) << "the output was removed";
    EXPECT_EQ(after.st_ino, before.st_ino) << "the output was replaced";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(names_in(out_dir), names);
    if (fs::exists(tree.root() / "elsewhere.bin")) {
      EXPECT_EQ(read_bytes(tree.root() / "elsewhere.bin"), (Bytes{'k', 'e', 'p', 't'}));
    }
  }
  if (!not_run.empty()) GTEST_SKIP() << not_run.text();
}

TEST(PackRobustness, AReplacedOutputKeepsItsModeAndOwnerANewOneTakesTheUmask) {
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  const bool root = ::geteuid() == 0;
  // Mode 0444 too: a read-only output is replaced as the folder allows.
  for (mode_t mode : {0640, 0600, 0755, 0444, 04751}) {
    char octal[16];
    std::snprintf(octal, sizeof octal, "mode %04o", static_cast<unsigned>(mode));
    SCOPED_TRACE(octal);
    TempTree tree;
    tree.file("app/corvanta.exe");
    Bytes content = random_bytes(3000, mode);
    tree.file("app/data/x.dat", content);
    fs::path output = tree.root() / "app.bin";
    write_bytes(output, {'o', 'l', 'd'});
    // As root, another owner as well, which only root can give back.
    if (root) {
      ASSERT_EQ(::chown(output.c_str(), NOBODY, NOBODY), 0);
    }
    ASSERT_EQ(::chmod(output.c_str(), mode), 0);
    struct stat before {};
    ::stat(output.c_str(), &before);

    PackerRun run = run_packer({"pack", (tree.root() / "app").string(), "-o", output.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(unpack(output)[".\\data\\x.dat"], content);
    struct stat after {};
    ::stat(output.c_str(), &after);
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced whole, by a rename";
    EXPECT_EQ(after.st_mode & 07777, mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
  }
  TempTree tree;
  tree.file("app/corvanta.exe");
  fs::path output = tree.root() / "new.bin";
  PackerRun run = run_packer({"pack", (tree.root() / "app").string(), "-o", output.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  struct stat made {};
  ::stat(output.c_str(), &made);
  EXPECT_EQ(made.st_mode & 07777, 0666 & ~umask_now);
  EXPECT_EQ(made.st_uid, ::geteuid());
}

TEST(PackRobustness, AnOutputInsideTheFolderIsRefusedByItsRealPath) {
  struct Case {
    const char* name;
    const char* app;     // the folder as given, below the tree
    const char* output;  // the output as given
  };
  const Case cases[] = {
      {"directly inside", "app", "app/data/out.bin"},
      {"through a link to the folder", "app", "via/out.bin"},
      {"the folder given through a link", "app-link", "app/out.bin"},
      {"climbing back in", "app", "out/../app/data/out.bin"},
      {"through a link to a folder inside", "app", "data-link/out.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.file("app/corvanta.exe");
    tree.file("app/data/x.dat", random_bytes(5000, 2));
    tree.folder("out");
    fs::create_directory_symlink("app", tree.root() / "via");
    fs::create_directory_symlink("app", tree.root() / "app-link");
    fs::create_directory_symlink("app/data", tree.root() / "data-link");
    PackerRun run = run_packer({"pack", (tree.root() / c.app).string(), "-o", (tree.root() / c.output).string()});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("lies inside APP_DIR"), std::string::npos) << run.err;
    EXPECT_EQ(names_in(tree.root() / "app"), (std::vector<std::string>{"corvanta.exe", "data"}));
    EXPECT_EQ(names_in(tree.root() / "app/data"), std::vector<std::string>{"x.dat"});
  }
}

// A named pipe blocks the read of a file for ever (its open too, without
// O_NONBLOCK) and /dev/zero never ends: every file the packer reads whole is
// refused as what it is, in one line naming the option or operand, with
// nothing written. The alarm turns a hang into a failure, the address-space
// limit a read without end into a quick one.
TEST(PackRobustness, AnInputThatIsNotARegularFileIsRefusedBeforeItIsRead) {
  TempTree tree;
  tree.file("app/corvanta.exe", windows_program(random_bytes(3000, 1)));
  const fs::path app = tree.root() / "app", stub = tree.file("stub.exe", stub_image());
  const fs::path archive = tree.root() / "good.bin", pkcs12 = tree.file("signer.p12", "a certificate");
  const fs::path password = tree.file("password", "secret\n");
  const PackerRun packed = run_packer({"pack", app.string(), "-o", archive.string(), "--quality", "1", "--no-cache"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  const fs::path out_dir = tree.folder("out"), out = out_dir / "Tool.exe";
  const fs::path fifo = tree.root() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::vector<std::pair<std::string, fs::path>> kinds = {{"named pipe", fifo},
                                                               {"character device", "/dev/zero"}};
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const std::string&)> args;  // the command given the input
    std::string shown;  // what names the input before its path
  };
  const std::string a = app.string(), o = out.string(), s = stub.string(), g = archive.string();
  const std::vector<Case> cases = {
      {"--icon", [&](auto in) { return std::vector<std::string>{"launcher", a, "-o", o, "--stub", s, "--icon", in}; },
       "--icon "},
      {"--stub", [&](auto in) { return std::vector<std::string>{"launcher", a, "-o", o, "--stub", in}; }, "--stub "},
      {"--archive",
       [&](auto in) { return std::vector<std::string>{"launcher", "--archive", in, "-o", o, "--stub", s}; },
       "--archive "},
      {"--sign-pkcs12",
       [&](auto in) {
         return std::vector<std::string>{"launcher", a, "-o", o, "--stub", s, "--sign-pkcs12", in,
                                         "--password-file", password.string()};
       },
       "--sign-pkcs12 "},
      {"--password-file",
       [&](auto in) {
         return std::vector<std::string>{"launcher", a, "-o", o, "--stub", s, "--sign-pkcs12", pkcs12.string(),
                                         "--password-file", in};
       },
       "--password-file "},
      {"verify", [](auto in) { return std::vector<std::string>{"verify", in}; }, ""},
      {"list", [](auto in) { return std::vector<std::string>{"list", in}; }, ""},
      {"diff OLD", [&](auto in) { return std::vector<std::string>{"diff", in, g}; }, ""},
      {"diff NEW", [&](auto in) { return std::vector<std::string>{"diff", g, in}; }, ""},
      {"extract", [&](auto in) { return std::vector<std::string>{"extract", in, (out_dir / "unpacked").string()}; },
       ""},
  };
  for (const auto& [kind, input] : kinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " given a " + kind);
      const PackerRun run = run_packer(c.args(input.string()), false, {}, {30, rlim_t{4} << 30, {}});
      EXPECT_EQ(run.signal, 0) << "the packer hung or was killed";
      EXPECT_EQ(run.status, std::string_view(c.name).starts_with("diff") ? 2 : 1) << run.err;  // diff's 1: a change
      EXPECT_EQ(run.err.rfind("corvanta-pack: " + c.shown + input.string() + ": is a " + kind +
                                  ", not a regular file",
                              0),
                0u)
          << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      expect_nothing_written(out_dir);
    }
  }
}

// ".NAME.tmp-XXXXXXXX" beside an output whose name is 242 to 255 bytes long
// is longer than a name can be: refused before the folder is scanned (its
// CON would be refused then), where it used to fail after the packing.
TEST(PackRobustness, AnOutputNameWithNoRoomForTheTemporaryIsRefusedFirst) {
  TempTree tree;
  tree.file("app/corvanta.exe", windows_program(random_bytes(3000, 1)));
  tree.file("app/CON", "no name for Windows");
  const fs::path app = tree.root() / "app", stub = tree.file("stub.exe", stub_image());
  const fs::path out_dir = tree.folder("out");
  for (std::size_t length : {242, 255}) {
    const fs::path out = out_dir / std::string(length, 'a');
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"pack", app.string(), "-o", out.string(), "--no-cache"},
          std::vector<std::string>{"launcher", app.string(), "-o", out.string(), "--stub", stub.string(),
                                   "--no-cache"}}) {
      SCOPED_TRACE(args[0] + " to a name of " + std::to_string(length) + " bytes");
      const PackerRun run = run_packer(args);
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_EQ(run.err, "corvanta-pack: " + out.string() + ": the name is " + std::to_string(length) +
                             " bytes; the tool needs room for .NAME.tmp-XXXXXXXX beside it (at most 241)\n");
      expect_nothing_written(out_dir);
    }
  }
  // 241 bytes leave room: the run goes on to the scan, which refuses CON.
  const PackerRun fits = run_packer({"pack", app.string(), "-o", (out_dir / std::string(241, 'a')).string()});
  EXPECT_EQ(fits.status, 1);
  EXPECT_NE(fits.err.find("CON"), std::string::npos) << fits.err;
  expect_nothing_written(out_dir);
}

// Words and line ends: content Brotli works hard on at quality 11.
Bytes text_like(std::size_t size, std::uint64_t seed) {
  static const char* const words[] = {"launcher", "archive", "stream",  "digest", "folder", "record",
                                      "window",   "quality", "install", "file",   "path",   "entry"};
  std::mt19937_64 random(seed);
  Bytes text;
  text.reserve(size + 16);
  while (text.size() < size) {
    const char* word = words[random() % std::size(words)];
    text.insert(text.end(), word, word + std::strlen(word));
    text.push_back(random() % 9 ? ' ' : '\n');
    if (random() % 5 == 0) text.push_back(static_cast<std::uint8_t>('0' + random() % 10));
  }
  text.resize(size);
  return text;
}

// The built packer started in the background, its standard error to a file.
pid_t start_packer(const std::vector<std::string>& args, const fs::path& err_file) {
  std::vector<std::string> words{CORVANTA_PACK_EXECUTABLE};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, STDERR_FILENO);
    ::alarm(120);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return child;
}

// Waits until `pid` holds open a regular file whose path starts with
// `prefix` (an unnamed file made in a folder shows as
// "<folder>/#<inode> (deleted)") and which has more than `min_size` bytes;
// false if it ended first.
bool wait_for_open_file(pid_t pid, const std::string& prefix, off_t min_size = -1) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (;;) {
    if (DIR* dir = ::opendir(fds.c_str())) {
      bool found = false;
      while (dirent* entry = ::readdir(dir)) {
        const std::string fd = fds + "/" + entry->d_name;
        char target[PATH_MAX];
        ssize_t n = ::readlink(fd.c_str(), target, sizeof target - 1);
        struct stat st {};
        if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with(prefix) &&
            ::stat(fd.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > min_size)
          found = true;
      }
      ::closedir(dir);
      if (found) return true;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
  }
}

// A regular file below `folder`, not just one of its folders.
bool wait_for_open_below(pid_t pid, const fs::path& folder) { return wait_for_open_file(pid, folder.string() + "/"); }

TEST(PackRobustness, ASignalLeavesNoTemporaryBehind) {
  // Text at quality 11 keeps the packer compressing for seconds; 64 MB of
  // noise at quality 0 makes an archive that takes a while to write, read
  // back and check: the moment its temporary exists.
  TempTree text_tree, noise_tree;
  text_tree.file("app/corvanta.exe");
  for (int i = 0; i < 4; ++i) text_tree.file("app/data/text" + std::to_string(i) + ".txt", text_like(2 << 20, i));
  noise_tree.file("app/corvanta.exe");
  noise_tree.file("app/data/noise.bin", random_bytes(64 << 20, 9));
  struct Moment {
    const char* name;
    const TempTree& tree;
    const char* quality;
    bool watch_output;  // signalled once a file in the output folder is open, else one of the tree's
  };
  const Moment moments[] = {{"while compressing", text_tree, "11", false},
                            {"while the archive is written and checked", noise_tree, "0", true}};
  for (const Moment& m : moments) {
    for (int signal : {SIGINT, SIGTERM, SIGKILL}) {
      SCOPED_TRACE(std::string(m.name) + ", " + ::strsignal(signal));
      fs::path out_dir = m.tree.folder("out");
      fs::path err_file = m.tree.root() / "stderr.txt";
      pid_t packer = start_packer({"pack", (m.tree.root() / "app").string(), "-o", (out_dir / "app.bin").string(),
                                   "--quality", m.quality, "--jobs", "4"},
                                  err_file);
      bool caught = wait_for_open_below(packer, m.watch_output ? out_dir : m.tree.root() / "app");
      ASSERT_TRUE(caught) << "the packer ended before the moment came: " << testing::PrintToString(read_bytes(err_file));
      ::kill(packer, signal);
      int status = 0;
      ::waitpid(packer, &status, 0);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
      expect_nothing_written(out_dir);
      fs::remove_all(out_dir);
    }
  }
}

// Where the file system cannot make an unnamed file, the temporary has a
// name; the packer's handler removes it on the signals that end a run.
TEST(PackRobustness, ANamedTemporaryIsRemovedOnTheSignalsThatEndARun) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    TempTree tree;
    const fs::path target = tree.root() / "app.bin";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      TempFile temp(target, /*unnamed=*/false);
      temp.write(random_bytes(1000, 1));
      temp.finish();
      if (::write(ready[1], "x", 1) != 1) ::_exit(2);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child could not make its temporary";
    ::close(ready[0]);
    EXPECT_EQ(names_in(tree.root()).size(), 1u) << "a named temporary while it writes";
    ::kill(child, signal);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
    EXPECT_TRUE(fs::is_empty(tree.root())) << "left behind: " << testing::PrintToString(names_in(tree.root()));
  }
  // And it commits as the unnamed one does.
  TempTree tree;
  const fs::path target = tree.root() / "app.bin";
  {
    TempFile temp(target, /*unnamed=*/false);
    temp.write(Bytes{'n', 'e', 'w'});
    temp.commit();
  }
  EXPECT_EQ(read_bytes(target), (Bytes{'n', 'e', 'w'}));
  EXPECT_EQ(names_in(tree.root()), std::vector<std::string>{"app.bin"});
}


// ---- extract ----------------------------------------------------------------

// An archive of a gigabyte of zeros (a few hundred KB), made once for the
// extract cases, with the folder it lies in.
const TempTree& gigabyte_archive_tree() {
  static const TempTree tree;
  static const bool made = [] {
    tree.file("app/corvanta.exe");
    fs::resize_file(tree.file("app/data/big.bin", Bytes{}), std::uint64_t{1} << 30);  // sparse
    PackerRun pack = run_packer({"pack", (tree.root() / "app").string(), "-o", (tree.root() / "big.bin").string(),
                                 "--quality", "1"});
    EXPECT_EQ(pack.status, 0) << pack.err;
    fs::remove_all(tree.root() / "app");
    return true;
  }();
  (void)made;
  return tree;
}

std::string gigabyte_archive() { return (gigabyte_archive_tree().root() / "big.bin").string(); }

// The hidden folders extract stages its trees in, found in `parent`.
std::vector<std::string> staging_folders(const fs::path& parent) {
  std::vector<std::string> found;
  for (const std::string& name : names_in(parent))
    if (name.starts_with(".corvanta-extract.")) found.push_back(name);
  return found;
}

// Waits until `pid` writes a file below a staging folder in `parent` that
// has grown past a MiB: part-way through the extract proper. False if the
// packer ended first.
bool wait_for_extract_under_way(pid_t pid, const fs::path& parent) {
  return wait_for_open_file(pid, (parent / ".corvanta-extract.").string(), off_t{1} << 20);
}

TEST(PackRobustness, ExtractingAGigabyteHoldsNoFileInMemory) {
  TempTree tree;
  const fs::path out = tree.root() / "out";
  PackerRun run = run_packer({"extract", gigabyte_archive(), out.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(fs::file_size(out / "data/big.bin"), std::uint64_t{1} << 30);
  // The decoder's window and a buffer, not the file (the bound leaves room
  // for the sanitizers' own memory).
  EXPECT_GT(run.peak_kib, 0) << "the packer's memory was never seen";
  EXPECT_LT(run.peak_kib, 256 * 1024);
  std::printf("  1 GiB extracted: peak memory %ld MiB\n", run.peak_kib / 1024);
}

// No room for the file: one line naming it, exit 1, nothing beside DIR.
// As root a 4 MiB tmpfs is a disk that fills; everywhere a file size limit
// (RLIMIT_FSIZE, SIGXFSZ ignored) makes the write fail with EFBIG.
TEST(PackRobustness, ExtractingOntoAFullDiskIsOneLineAndLeavesNothing) {
  TempTree tree;
  const fs::path small_disk = tree.folder("small-disk");
  const bool mounted = ::mount("tmpfs", small_disk.c_str(), "tmpfs", 0, "size=4m") == 0;
  if (!mounted) std::printf("  no tmpfs (%s): only the file size limit is tried\n", std::strerror(errno));
  const struct {
    const char* name;
    fs::path parent;
    std::function<void()> in_child;
    const char* why;
  } cases[] = {
      {"a 4 MiB tmpfs", small_disk, {}, "No space left on device"},
      {"a 4 MiB file size limit", tree.folder("limited"),
       [] {
         ::signal(SIGXFSZ, SIG_IGN);
         struct rlimit limit {4 << 20, 4 << 20};
         ::setrlimit(RLIMIT_FSIZE, &limit);
       },
       "File too large"},
  };
  for (const auto& c : cases) {
    if (c.parent == small_disk && !mounted) continue;
    SCOPED_TRACE(c.name);
    const fs::path out = c.parent / "out";
    PackerRun run = run_packer({"extract", gigabyte_archive(), out.string()}, false, {}, {.in_child = c.in_child});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "corvanta-pack: " + out.string() + "/data/big.bin: cannot write: " + c.why + "\n");
    EXPECT_GT(run.peak_kib, 0) << "the packer's memory was never seen";
    EXPECT_LT(run.peak_kib, 256 * 1024) << "the file was held in memory before it was written";
    EXPECT_TRUE(fs::is_empty(c.parent)) << "left behind: " << testing::PrintToString(names_in(c.parent));
  }
  if (mounted) ::umount(small_disk.c_str());
}

// Stopped part-way through writing the gigabyte: neither DIR nor the
// staging folder is left, and the signal ends the packer.
TEST(PackRobustness, ASignalPartWayThroughAnExtractLeavesNothing) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    TempTree tree;
    pid_t packer = start_packer({"extract", gigabyte_archive(), (tree.root() / "out").string()},
                                gigabyte_archive_tree().root() / "stderr.txt");
    ASSERT_TRUE(wait_for_extract_under_way(packer, tree.root())) << "the packer ended before it wrote";
    ::kill(packer, signal);
    int status = 0;
    ::waitpid(packer, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
    EXPECT_TRUE(fs::is_empty(tree.root())) << "left behind: " << testing::PrintToString(names_in(tree.root()));
  }
}

// A run killed outright leaves its staging folder; the next extract beside
// it removes it, but not the folder of a run still alive (stopped here with
// SIGSTOP), nor a folder of that name without the mark.
TEST(PackRobustness, TheNextExtractRemovesAKilledRunsFolderNotALiveOnes) {
  TempTree tree;
  const fs::path err_file = gigabyte_archive_tree().root() / "stderr.txt";
  pid_t live = start_packer({"extract", gigabyte_archive(), (tree.root() / "live").string()}, err_file);
  ASSERT_TRUE(wait_for_extract_under_way(live, tree.root()));
  ::kill(live, SIGSTOP);
  const std::vector<std::string> live_folder = staging_folders(tree.root());
  ASSERT_EQ(live_folder.size(), 1u);
  pid_t killed = start_packer({"extract", gigabyte_archive(), (tree.root() / "killed").string()}, err_file);
  ASSERT_TRUE(wait_for_extract_under_way(killed, tree.root()));
  ::kill(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);
  std::vector<std::string> stale = staging_folders(tree.root());
  std::erase(stale, live_folder[0]);
  ASSERT_EQ(stale.size(), 1u) << "SIGKILL runs no handler: its folder stays, beside the live one";
  const std::string lookalike = ".corvanta-extract.0badf00d";
  tree.file(lookalike + "/tree/a person's file.txt", "not extract's");

  TempTree small;
  small.file("app/corvanta.exe");
  const fs::path small_archive = small.root() / "small.bin";
  ASSERT_EQ(run_packer({"pack", (small.root() / "app").string(), "-o", small_archive.string()}).status, 0);
  PackerRun next = run_packer({"extract", small_archive.string(), (tree.root() / "next").string()});
  EXPECT_EQ(next.status, 0) << next.err;

  std::vector<std::string> after = staging_folders(tree.root());
  EXPECT_EQ(std::count(after.begin(), after.end(), stale[0]), 0) << "the killed run's folder is still there";
  std::vector<std::string> expected_left{live_folder[0], lookalike};
  std::sort(expected_left.begin(), expected_left.end());
  EXPECT_EQ(after, expected_left) << "the live run's folder, and one without the mark, stay";

  ::kill(live, SIGCONT);
  int status = 0;
  ::waitpid(live, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(fs::file_size(tree.root() / "live/data/big.bin"), std::uint64_t{1} << 30);
}

}  // namespace
}  // namespace corvanta::pack::test
