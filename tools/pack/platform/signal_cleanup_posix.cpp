// The cleanup signals on Linux: a handler that removes the pending temporary
// and staging folder, then lets the signal end the process.
#include "signal_cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "armed_slots.hpp"
#include "platform.hpp"

namespace corvanta::pack::cleanup {

namespace {

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// What the handler removes: plain buffers and flags, all a handler may
// safely read.
char file_name[PATH_MAX];
volatile std::sig_atomic_t file_pending = 0;
int folder_parent = -1;
char folder_name[NAME_MAX + 1];
volatile std::sig_atomic_t folder_pending = 0;
ArmedSlots<char, 64, PATH_MAX> temporaries;

extern "C" void remove_pending_then_die(int signal) {
  if (file_pending) ::unlink(file_name);
  temporaries.end([](const char* name) { ::unlink(name); });
  if (folder_pending) remove_tree(folder_parent, folder_name);
  // SA_RESETHAND has put the default action back: the signal ends the
  // process as it would have without this handler.
  ::raise(signal);
}

void install_handler() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int signal : CLEANUP_SIGNALS) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;  // nohup and the like
    struct sigaction action {};
    action.sa_handler = remove_pending_then_die;
    ::sigemptyset(&action.sa_mask);
    for (int other : CLEANUP_SIGNALS) ::sigaddset(&action.sa_mask, other);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(signal, &action, nullptr);
  }
}

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// One look through the folder open as `fd`: every file removed, every empty
// folder removed, the first folder that is not empty opened into (its
// descriptor in `child`).
struct Pass {
  bool removed = false;  // something went: look again
  bool stuck = false;    // something could neither be removed nor entered
  int child = -1;
};

Pass one_pass(int fd) {
  Pass pass;
  alignas(dirent64) char buffer[8192];
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    pass.stuck = true;
    return pass;
  }
  for (;;) {
    ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got <= 0) {
      if (got < 0) pass.stuck = true;
      return pass;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      if (is_dot_or_dot_dot(entry->d_name)) continue;
      if (::unlinkat(fd, entry->d_name, 0) == 0 || ::unlinkat(fd, entry->d_name, AT_REMOVEDIR) == 0) {
        pass.removed = true;
        continue;
      }
      if (errno == ENOENT) continue;
      if (errno == ENOTEMPTY || errno == EEXIST) {
        pass.child = ::openat(fd, entry->d_name, FOLDER_FLAGS);
        if (pass.child >= 0) return pass;
      }
      pass.stuck = true;
    }
  }
}

}  // namespace

// Depth first with one descriptor at a time, so any depth fits: down into a
// folder that is not empty, back up through ".." once it is (the folder is
// the user's own, so nobody else can move it meanwhile), and the parent's
// next look removes it.
bool remove_tree(int parent_fd, const char* name) {
  int fd = ::openat(parent_fd, name, FOLDER_FLAGS);
  if (fd < 0) return errno == ENOENT;
  std::size_t depth = 0;
  bool whole = true;
  while (fd >= 0) {
    Pass pass = one_pass(fd);
    if (pass.child >= 0) {
      ::close(fd);
      fd = pass.child;
      ++depth;
      continue;
    }
    if (pass.removed) continue;
    if (pass.stuck || depth == 0) {
      whole = !pass.stuck;
      ::close(fd);
      break;
    }
    int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = up;
    --depth;
  }
  if (fd < 0 && depth != 0) whole = false;
  return whole && (::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

void arm_file(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (name.size() >= sizeof file_name) return;  // no such path can have been created
  install_handler();
  std::memcpy(file_name, name.c_str(), name.size() + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  file_pending = 1;
}

void disarm_file() { file_pending = 0; }

void arm_folder(int parent_fd, const std::string& name) {
  if (name.size() >= sizeof folder_name) return;
  install_handler();
  folder_parent = parent_fd;
  std::memcpy(folder_name, name.c_str(), name.size() + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  folder_pending = 1;
}

void disarm_folder() { folder_pending = 0; }

int ArmedTemporary::create(const std::filesystem::path& path, int& error) {
  disarm();
  const std::string& name = path.native();
  if (name.size() > temporaries.max_length) {
    error = ENAMETOOLONG;
    return -1;
  }
  install_handler();
  // Not on this thread while the slot is `creating`: the handler waits for it.
  HeldSignals held;
  slot_ = temporaries.claim(name);
  if (slot_ < 0) {
    error = EINTR;
    return -1;
  }
  const int fd = platform::create_new(path, error);
  if (fd < 0) {
    temporaries.release(slot_);  // the name may be another's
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

HeldSignals::HeldSignals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int signal : CLEANUP_SIGNALS) ::sigaddset(&set, signal);
  ::pthread_sigmask(SIG_BLOCK, &set, &old_);
}

HeldSignals::~HeldSignals() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace corvanta::pack::cleanup
