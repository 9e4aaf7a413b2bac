// A write to a connection the server has closed raises SIGPIPE, which would
// end the packer: hiredis writes with write(2), and libcurl avoids the
// signal only where it can. The stores block it for the calling thread
// while a request is under way, and take off a SIGPIPE it raised before
// unblocking (POSIX only).
#pragma once

#include <signal.h>

namespace corvanta::pack {

class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
  }
  ~SigpipeBlocked() {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_, before_;
};

}  // namespace corvanta::pack
