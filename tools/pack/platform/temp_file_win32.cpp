// TempFile on Windows: a hidden name beside the target, made with
// CREATE_NEW, and MoveFileExW over the target at commit. The destructor
// removes it, and so does a console handler on Ctrl+C, Ctrl+Break or the
// console's closing; a process ended by TerminateProcess leaves it behind
// (".NAME.tmp-XXXXXXXX", safe to delete).
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "output_path.hpp"
#include "temp_file.hpp"
#include "pack_error.hpp"
#include "platform.hpp"
#include "signal_cleanup.hpp"
#include "win32.hpp"

namespace corvanta::pack {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail_with(const fs::path& path, const char* what, int error) {
  throw PackError(platform::utf8_of(path) + ": " + what + ": " + platform::error_text(error));
}

fs::path hidden_name(const fs::path& folder, const fs::path& target) {
  static std::random_device random;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
  std::string name = ".";
  name += platform::utf8_of(target.filename());
  name += ".tmp-";
  name += suffix;
  return folder / platform::path_of(name);
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace

TempFile::TempFile(const fs::path& target, bool)
    : target_(target), folder_(target.parent_path().empty() ? fs::path(L".") : target.parent_path()) {
  int error = 0;
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    path_ = hidden_name(folder_, target_);
    fd_ = platform::create_new(path_, error);
    if (fd_ < 0 && error != EEXIST) break;
  }
  if (fd_ < 0) {
    path_.clear();
    fail_with(folder_, "cannot create a temporary file", error);
  }
  cleanup::arm_file(path_);
  file_ = _fdopen(fd_, "wb");
  if (!file_) {
    platform::close(fd_);
    fd_ = -1;
    platform::remove_file(path_, error);
    cleanup::disarm_file();
    fail_with(folder_, "cannot create a temporary file", ENOMEM);
  }
}

TempFile::~TempFile() {
  if (file_)
    std::fclose(file_);
  else if (fd_ >= 0)
    platform::close(fd_);
  if (!committed_ && !path_.empty()) {
    int error = 0;
    platform::remove_file(path_, error);
    cleanup::disarm_file();
  }
}

void TempFile::fail(const char* what) { fail_with(path_.empty() ? target_ : path_, what, errno ? errno : EIO); }

void TempFile::write(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) fail("cannot write");
}

void TempFile::finish() {
  if (std::fflush(file_) != 0 || !FlushFileBuffers(handle_of(fd_))) fail("cannot write");
}

std::vector<std::uint8_t> TempFile::read_back() {
  finish();
  int error = 0;
  std::optional<platform::Status> status = platform::status_of(fd_, error);
  if (!status) fail_with(path_, "cannot read back", error);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status->identity.size));
  for (std::size_t done = 0; done < bytes.size();) {
    long long got = platform::read_at(fd_, bytes.data() + done, bytes.size() - done, done, error);
    if (got <= 0) fail_with(path_, "cannot read back", got < 0 ? error : EIO);
    done += static_cast<std::size_t>(got);
  }
  // Reading at an offset moved the handle's position: back to the end for
  // any later write.
  LARGE_INTEGER zero{};
  SetFilePointerEx(handle_of(fd_), zero, nullptr, FILE_END);
  return bytes;
}

void TempFile::take_target_attributes(mode_t) {
  int error = 0;
  std::optional<platform::Status> status = platform::status_of(target_, error);
  if (!status) {
    if (error != ENOENT) fail_with(target_, "cannot look at the output", error);
    return;
  }
  // Made a folder, link or device since the start: refused as then.
  if (status->kind != platform::Kind::regular) check_output_path(target_);
}

void TempFile::give_name() {}

void TempFile::commit(mode_t new_mode) {
  finish();
  take_target_attributes(new_mode);
  // Closed first: Windows renames no file that is open for writing here.
  bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  fd_ = -1;
  if (!closed) fail_with(target_, "cannot write", EIO);
  int error = 0;
  if (!platform::replace_file(path_, target_, error)) fail_with(target_, "cannot replace", error);
  committed_ = true;
  cleanup::disarm_file();
}

}  // namespace corvanta::pack
