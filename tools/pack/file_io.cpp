/*
 * Loads whole files through POSIX reads, and writes an output through a temporary file in the
 * target's own folder. A TempFile is written, closed and committed in that order: closing clears
 * file_, the rename sets committed_, and the destructor tells from the two what is left to clean
 * up. System failures end in a PackError worded from errno.
 */
#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "pack_error.hpp"

namespace corvanta::pack {

namespace fs = std::filesystem;

namespace {

// Uses errno as it stands, so a caller that cleans up first must save and restore it, as read_file
// does around close.
[[noreturn]] void fail_errno(const fs::path& path, const char* what) {
  throw PackError(path.string() + ": " + what + ": " + std::strerror(errno));
}

}  // namespace

std::vector<std::uint8_t> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_errno(path, "cannot open");
  struct stat st;
  std::vector<std::uint8_t> bytes;
  // The size is a hint for reserve alone; the loop below reads until end of file, so a pipe or a
  // file that grows is still read whole.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[1 << 16];
  while (true) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int saved = errno;
      ::close(fd);
      errno = saved;
      fail_errno(path, "cannot read");
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  ::close(fd);
  return bytes;
}

TempFile::TempFile(const fs::path& target) : target_(target) {
  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::random_device random;
  for (int attempt = 0; attempt < 100 && !file_; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    std::string name = ".";  // hidden, and never a name a build would pick
    name += target.filename().string();
    name += ".tmp-";
    name += suffix;
    path_ = folder / name;
    file_ = std::fopen(path_.c_str(), "wbx");  // 'x': never an existing file
    // Another name is tried just when this one is taken; any other error would come back on each
    // attempt.
    if (!file_ && errno != EEXIST) break;
  }
  if (!file_) {
    path_.clear();
    fail_errno(folder, "cannot create a temporary file");
  }
}

TempFile::~TempFile() {
  if (file_) std::fclose(file_);
  // After a failed close or rename committed_ is still false, so the temporary goes.
  if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
}

void TempFile::fail(const char* what) { fail_errno(path_, what); }

void TempFile::write(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
    fail("cannot write");
}

void TempFile::close() {
  if (!file_) return;
  // The data must be on disk before commit renames the file.
  bool ok = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
  int saved = errno;
  ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  if (!ok) {
    errno = saved;
    fail("cannot write");
  }
}

void TempFile::commit() {
  close();
  if (std::rename(path_.c_str(), target_.c_str()) != 0) fail_errno(target_, "cannot replace");
  committed_ = true;
}

}  // namespace corvanta::pack
