// Whole-file reading and the write-then-rename that keeps a half-written
// output from ever standing under the output's name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <vector>

namespace corvanta::pack {

// The whole content of a file; throws PackError naming it.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

// A new file beside `target` under a hidden temporary name. commit() renames
// it over the target; until then the destructor removes it, so a failure
// leaves neither a temporary nor a changed target behind.
class TempFile {
 public:
  explicit TempFile(const std::filesystem::path& target);
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  void write(std::span<const std::uint8_t> bytes);
  // Flushes to disk and closes; throws PackError on any write error.
  void close();
  // Closes if still open, then renames over the target.
  void commit();
  const std::filesystem::path& path() const { return path_; }

 private:
  [[noreturn]] void fail(const char* what);

  std::filesystem::path target_;
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  bool committed_ = false;
};

}  // namespace corvanta::pack
