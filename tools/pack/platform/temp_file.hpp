// The write-then-rename that keeps a half-written output from ever standing
// under the output's name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <sys/types.h>
#include <vector>

namespace corvanta::pack {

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
