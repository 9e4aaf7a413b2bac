// What the packer removes when a run is ended from the terminal or by a job
// runner (SIGINT, SIGTERM, SIGHUP; on Windows Ctrl+C, Ctrl+Break and the
// console's closing): the one named temporary file of the process (TempFile),
// the stream cache's temporaries (ArmedTemporary) and its one staging folder
// (StagedFolder). One handler serves both, then
// the process ends as the signal would have ended it.
#pragma once

#include <filesystem>
#include <string>

#ifndef _WIN32
#include <signal.h>
#endif

namespace corvanta::pack::cleanup {

// The named temporary to remove; disarm once it is renamed or removed.
void arm_file(const std::filesystem::path& path);
void disarm_file();

// A temporary of one of several threads at once (the stream cache's
// entries), known to the handler from before it exists until it is
// disarmed (renamed or removed, or at the end of this object).
class ArmedTemporary {
 public:
  ArmedTemporary() = default;
  ~ArmedTemporary() { disarm(); }
  ArmedTemporary(const ArmedTemporary&) = delete;
  ArmedTemporary& operator=(const ArmedTemporary&) = delete;

  // Makes `path` as platform::create_new does; -1 with `error` set when it
  // cannot, EINTR once the process is ending (nothing is made then).
  int create(const std::filesystem::path& path, int& error);
  void disarm();

 private:
  int slot_ = -1;
};

#ifdef _WIN32
// The staging folder. The console handler runs on a thread of its own while
// the writer may hold a file in the folder open, so it asks the writer to
// stop (stop_requested()) and waits for disarm_folder(), which the writer
// calls once it has removed the folder; the handler then lets the process
// end as Ctrl+C ends it.
void arm_folder();
bool stop_requested();
#else
// The staging folder `name` in the folder open as `parent_fd`, removed with
// everything in it by the handler.
void arm_folder(int parent_fd, const std::string& name);

// Removes the folder `name` in `parent_fd` and all it holds, following no
// link, with only calls a signal handler may make (so the handler, a failed
// run and the sweep of stale folders share it). False when something in it
// could not be removed.
bool remove_tree(int parent_fd, const char* name);

// Holds off the cleanup signals in this thread while a name is made, armed
// or renamed, so that no signal lands between two of those steps.
class HeldSignals {
 public:
  HeldSignals();
  ~HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t old_;
};
#endif
void disarm_folder();

}  // namespace corvanta::pack::cleanup
