// The install folder's lock as a mutex of the session's namespace.
#include "install_lock.hpp"

#include "win32.hpp"

// The system's own letter-case table, the one NTFS and the object manager
// compare names by. Exported by ntdll, declared by no mingw-w64 header.
extern "C" NTSYSAPI WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR source);

namespace corvanta {

InstallLock::InstallLock(const std::u16string& install_dir) {
  // One folder, one name: the full, normalised path, folded code unit by
  // code unit as Windows compares file names.
  std::u16string folded = extended_path(install_dir);
  for (char16_t& unit : folded) unit = static_cast<char16_t>(RtlUpcaseUnicodeChar(unit));
  // Not inheritable: the application, started while this is still held,
  // never gets it.
  UniqueHandle mutex(CreateMutexW(nullptr, FALSE, wide(install_lock_name(folded))));
  // Without the mutex the start goes on unlocked: it is then exactly as
  // correct as a lone start, and a name that another program holds in the
  // way (an object of another kind, or one this user may not open) cannot
  // keep the application from starting.
  if (!mutex.valid()) return;
  // WAIT_ABANDONED: the start that held it ended without releasing it. It
  // is then held by this start all the same, whose extraction completes
  // whatever that one left.
  DWORD wait = WaitForSingleObject(mutex.get(), INFINITE);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return;
  mutex_ = mutex.disown();
}

void InstallLock::release() {
  if (!mutex_) return;
  ReleaseMutex(mutex_);
  CloseHandle(mutex_);
  mutex_ = nullptr;
}

}  // namespace corvanta
