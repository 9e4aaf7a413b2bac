// The cleanup events on Windows: a console handler, called on a thread of
// its own on Ctrl+C, Ctrl+Break or the console's closing. It removes the
// pending temporary itself; the staging folder's writer holds files in it
// open, so the writer removes that, asked by stop_requested(). A process
// ended by TerminateProcess runs no handler: its staging folder is swept by
// the next extract beside it.
#include "signal_cleanup.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "armed_slots.hpp"
#include "platform.hpp"
#include "win32.hpp"

namespace corvanta::pack::cleanup {

namespace {

wchar_t file_name[32768];
std::atomic<bool> file_pending{false};
ArmedSlots<wchar_t, 64, 4096> temporaries;
std::atomic<bool> folder_pending{false};
std::atomic<bool> stopping{false};
HANDLE folder_removed = CreateEventW(nullptr, TRUE, FALSE, nullptr);

// Long enough for the writer to finish a write and remove what it made;
// Windows itself ends a closing console's process after about five seconds.
constexpr DWORD REMOVAL_WAIT_MS = 30000;

BOOL WINAPI on_console_event(DWORD) {
  if (file_pending.exchange(false)) DeleteFileW(file_name);
  // Opened with FILE_SHARE_DELETE: the name goes now, the file with the process.
  temporaries.end([](const wchar_t* name) { DeleteFileW(name); });
  if (folder_pending) {
    stopping = true;
    WaitForSingleObject(folder_removed, REMOVAL_WAIT_MS);
  }
  return FALSE;  // the next handler, in the end the default one, ends the process
}

void install_handler() {
  static bool installed = false;
  if (!installed) installed = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
}

}  // namespace

void arm_file(const std::filesystem::path& path) {
  install_handler();
  std::error_code error;
  std::wstring full = std::filesystem::absolute(path, error).native();
  if (error || full.size() >= sizeof file_name / sizeof file_name[0]) return;
  std::memcpy(file_name, full.c_str(), (full.size() + 1) * sizeof(wchar_t));
  file_pending = true;
}

void disarm_file() { file_pending = false; }

int ArmedTemporary::create(const std::filesystem::path& path, int& error) {
  disarm();
  install_handler();
  std::error_code absolute_error;
  const std::wstring full = std::filesystem::absolute(path, absolute_error).native();
  if (absolute_error || full.size() > temporaries.max_length) {
    error = ENAMETOOLONG;
    return -1;
  }
  // The handler runs on a thread of its own: nothing to hold here.
  slot_ = temporaries.claim(full);
  if (slot_ < 0) {
    error = EINTR;
    return -1;
  }
  const int fd = platform::create_new(path, error);
  if (fd < 0) {
    temporaries.release(slot_);
    slot_ = -1;
  } else {
    temporaries.created(slot_);
  }
  return fd;
}

void ArmedTemporary::disarm() {
  if (slot_ >= 0) temporaries.release(slot_);
  slot_ = -1;
}

void arm_folder() {
  install_handler();
  folder_pending = true;
}

bool stop_requested() { return stopping; }

void disarm_folder() {
  if (!folder_pending.exchange(false)) return;
  if (stopping) {
    // The handler, woken, ends the process as Ctrl+C does; this thread
    // goes no further.
    SetEvent(folder_removed);
    Sleep(INFINITE);
  }
}

}  // namespace corvanta::pack::cleanup
