// TempFile on Linux: O_TMPFILE named at commit, else a hidden name removed
// on the cleanup signals.
#include "output_path.hpp"
#include "temp_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "pack_error.hpp"
#include "signal_cleanup.hpp"

namespace corvanta::pack {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail_errno(const fs::path& path, const char* what) {
  throw PackError(path.string() + ": " + what + ": " + std::strerror(errno));
}

// ".<target name>.tmp-<8 hex digits>": hidden, and never a name a build would pick.
fs::path hidden_name(const fs::path& folder, const fs::path& target) {
  static std::random_device random;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
  std::string name = ".";
  name += target.filename().string();
  name += ".tmp-";
  name += suffix;
  return folder / name;
}

}  // namespace

TempFile::TempFile(const fs::path& target, bool unnamed)
    : target_(target), folder_(target.parent_path().empty() ? fs::path(".") : target.parent_path()) {
  if (unnamed) {
    fd_ = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    // Without support in the kernel or the file system: a named temporary.
    if (fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      fail_errno(folder_, "cannot create a temporary file");
  }
  if (fd_ < 0) {
    cleanup::HeldSignals held;
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      path_ = hidden_name(folder_, target_);
      cleanup::arm_file(path_);
      fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd_ < 0) cleanup::disarm_file();  // the name may be someone else's
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
      path_.clear();
      fail_errno(folder_, "cannot create a temporary file");
    }
  }
  file_ = ::fdopen(fd_, "wb");
  if (!file_) {
    int saved = errno;
    ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    cleanup::disarm_file();
    errno = saved;
    fail_errno(folder_, "cannot create a temporary file");
  }
}

TempFile::~TempFile() {
  if (file_)
    std::fclose(file_);
  else if (fd_ >= 0)
    ::close(fd_);
  if (!committed_ && !path_.empty()) {
    ::unlink(path_.c_str());
    cleanup::disarm_file();
  }
}

void TempFile::fail(const char* what) { fail_errno(path_.empty() ? target_ : path_, what); }

void TempFile::write(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
    fail("cannot write");
}

void TempFile::finish() {
  if (std::fflush(file_) != 0 || ::fsync(fd_) != 0) fail("cannot write");
}

std::vector<std::uint8_t> TempFile::read_back() {
  finish();
  struct stat st;
  if (::fstat(fd_, &st) != 0) fail("cannot read back");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t got = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) fail("cannot read back");
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

void TempFile::take_target_attributes(mode_t new_mode) {
  struct stat st;
  if (::lstat(target_.c_str(), &st) != 0) {
    if (errno != ENOENT) fail_errno(target_, "cannot look at the output");
    // A new output: the mode asked for, within the umask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd_, new_mode & ~mask) != 0) fail("cannot give it its mode");
    return;
  }
  // Made a folder, link, device or pipe since the start: refused as then.
  if (!S_ISREG(st.st_mode)) check_output_path(target_);
  // The owner first: a change of owner clears set-user-ID bits, which the
  // mode then restores. An unprivileged user keeps what it may: the group.
  if (::fchown(fd_, st.st_uid, st.st_gid) != 0) (void)::fchown(fd_, static_cast<uid_t>(-1), st.st_gid);
  if (::fchmod(fd_, st.st_mode & 07777) != 0) fail("cannot give it the output's mode");
}

void TempFile::give_name() {
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path name = hidden_name(folder_, target_);
    int linked = ::linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    // Without /proc: by the descriptor itself, which needs privileges.
    if (linked != 0 && errno == ENOENT) linked = ::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
    if (linked == 0) {
      path_ = name;
      cleanup::arm_file(path_);
      return;
    }
    if (errno != EEXIST) break;
  }
  fail_errno(folder_, "cannot give the new file a name");
}

void TempFile::commit(mode_t new_mode) {
  finish();
  take_target_attributes(new_mode);
  {
    cleanup::HeldSignals held;
    if (path_.empty()) give_name();
    if (std::rename(path_.c_str(), target_.c_str()) != 0) fail_errno(target_, "cannot replace");
    committed_ = true;
    cleanup::disarm_file();
  }
  // The new name on disk too, not only the content.
  int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  fd_ = -1;
  if (!closed) fail_errno(target_, "cannot write");
}

}  // namespace corvanta::pack
