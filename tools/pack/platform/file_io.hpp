// Whole-file reading, the checks an output path must pass, and the
// write-then-rename that keeps a half-written output from ever standing
// under the output's name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace corvanta::pack {

// The whole content of a regular file; throws PackError naming it, after
// `what` (an option, "--icon") when given. Anything else is refused once
// opened, before a byte is read: a named pipe would block for ever and a
// device such as /dev/zero would be read until memory runs out. The open
// itself cannot block on a pipe.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path, const std::string& what = {});

// Refuses, as read_file would, a path that names no regular file, without
// opening it: for a file another program is to read.
void check_regular_input(const std::filesystem::path& path, const std::string& what);

// The longest output name beside which TempFile can make its hidden
// ".NAME.tmp-XXXXXXXX": 255, the longest name a folder holds (bytes on
// Linux, UTF-16 units on Windows), less the 14 the hidden name adds.
inline constexpr std::size_t MAX_OUTPUT_NAME = 255 - 14;

// Refuses, with PackError naming it, an output that is not a regular file or
// is not there to be replaced: a folder, a symbolic link (writing through it
// would write wherever it points; replacing it would quietly break it), a
// device, a named pipe or a socket. As root, `-o /dev/null` would otherwise
// replace the device. Also refuses a folder that is missing or not writable,
// and a name longer than MAX_OUTPUT_NAME, which would fail only once the
// output was made.
void check_output_path(const std::filesystem::path& output);

// Refuses an output inside `folder`, the folder being packed: each build would
// pack the one before it and grow. Compares real paths, so a folder reached
// through a link is seen for what it is. `what` names the output ("archive").
void check_outside_folder(const std::filesystem::path& output, const std::filesystem::path& folder,
                          const char* what);

// A file a command reads, under the words that name it in a message
// ("--icon", "the stub").
struct NamedInput {
  std::string what;
  std::filesystem::path path;
};

// Refuses, naming both, an output that is the same file as one of `inputs`
// or as the running packer: the file compared, not its path, so a second
// path or a hard link to it is caught too. Writing it would destroy the input
// (a signing key, the stub, the tool itself). An output not there yet, or an
// input that cannot be looked at, passes.
void check_not_an_input(const std::filesystem::path& output, const std::vector<NamedInput>& inputs);

// A new file that takes `target`'s place only at commit(). On Linux it is
// made without a name (O_TMPFILE) in the target's folder and named only at
// commit, so nothing, not even SIGKILL, leaves it behind. Where the file
// system cannot do that (or `unnamed` is false), it has a hidden name beside
// the target, removed by the destructor and, on SIGINT, SIGTERM or SIGHUP,
// by a signal handler. Either way a failure leaves neither a temporary nor a
// changed target behind.
class TempFile {
 public:
  explicit TempFile(const std::filesystem::path& target, bool unnamed = true);
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  void write(std::span<const std::uint8_t> bytes);
  // Flushes to disk; throws PackError on any write error.
  void finish();
  // Everything written, read back from the disk's copy.
  std::vector<std::uint8_t> read_back();
  // Finishes if needed, gives the file the mode and owner of the target it
  // replaces (a new target gets `new_mode` within the umask), then renames
  // it over the target.
  void commit(mode_t new_mode = 0666);
  // The hidden name, or empty while the file has none.
  const std::filesystem::path& path() const { return path_; }

 private:
  [[noreturn]] void fail(const char* what);
  void take_target_attributes(mode_t new_mode);
  void give_name();

  std::filesystem::path target_;
  std::filesystem::path folder_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::FILE* file_ = nullptr;
  bool committed_ = false;
};

}  // namespace corvanta::pack
