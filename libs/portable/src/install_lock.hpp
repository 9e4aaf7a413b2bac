// The lock that lets the starts of launchers on one install folder follow
// one another: each start holds it from before the wipe until its
// application has been started, so a second start waits for the first one's
// installing, never for its application.
#pragma once

#include <string>
#include <string_view>

namespace corvanta {

// The lock's object name for an install folder, given its full path in the
// \\?\ form with every code unit upper-cased as Windows compares file names:
// "Local\corvanta-install-" and the MD5 of the path's UTF-16LE code units,
// so that any path, however long and whatever its backslashes, gives a name
// of the session's namespace, and two spellings of one folder give one name.
std::u16string install_lock_name(std::u16string_view folded_full_path);

// A named mutex of the install folder, held from construction until
// release() (or destruction). The constructor waits, without a time limit,
// while another start holds it; a start that ended holding it (killed, or
// through the fatal path) leaves it abandoned, and the next start takes it
// over. When the mutex cannot be created or waited for, the start goes on
// without it, as a lone start would. (Platform.)
class InstallLock {
 public:
  explicit InstallLock(const std::u16string& install_dir);
  InstallLock(InstallLock&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  InstallLock& operator=(InstallLock&&) = delete;
  ~InstallLock() { release(); }

  // Lets the next start in; does nothing the second time.
  void release();

 private:
  void* mutex_ = nullptr;  // the mutex's handle while held
};

}  // namespace corvanta
