#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "input_file.hpp"
#include "pack_error.hpp"
#include "platform.hpp"
#include "signer_process.hpp"

extern char** environ;

namespace corvanta::pack::platform {

namespace fs = std::filesystem;

namespace {

// The Run constructor blocks this same set and wait() polls it; sigtimedwait() works reliably only
// on signals that are blocked.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : STOP_SIGNALS) sigaddset(&set, signal);
  return set;
}

// One run: the stop signals held off, the folder, the pipes and the child.
// The destructor ends the child's group and removes the folder before it
// lets a signal that came meanwhile take effect.
class Run {
 public:
  Run() {
    const sigset_t stop = stop_signals();
    pthread_sigmask(SIG_BLOCK, &stop, &old_mask_);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() {
    // The group goes first, so that the signer is not still writing into the folder while it is
    // removed.
    stop_group();
    for (int fd : {input_, output_})
      if (fd >= 0) ::close(fd);
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
    // Still blocked here, the signal only becomes pending, and restoring the mask delivers it.
    // wait() has already taken the original one off the queue, so without this raise it would be
    // lost.
    if (caught_) ::raise(caught_);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  // In TMPDIR made absolute, so that the path the signer is given is a full
  // one whatever TMPDIR holds.
  fs::path make_folder() {
    const char* tmp = std::getenv("TMPDIR");
    std::error_code ignored;
    const fs::path base = fs::absolute(tmp && *tmp ? tmp : "/tmp", ignored);
    std::string pattern = (base / "corvanta-sign.XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      throw PackError("signing: cannot make a private folder in " + base.string() + ": " + std::strerror(errno));
    folder_ = pattern;
    return folder_;
  }

  void start(const fs::path& program, const std::vector<std::string>& words) {
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) throw PackError("signing: cannot make a pipe");
    // Kept in the member at once, so that the destructor closes it if a later step throws.
    input_ = input[1];
    if (::pipe2(output, O_CLOEXEC) != 0) {
      ::close(input[0]);
      throw PackError("signing: cannot make a pipe");
    }
    output_ = output[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lose close-on-exec while the pipe's own ends keep it, so the signer
    // does not hold the write end of its own input, which would keep that input from ending.
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child would otherwise inherit the blocked stop signals, and stop_group()'s SIGTERM would
    // stay pending in it.
    posix_spawnattr_setsigmask(&attr, &old_mask_);
    // A group of its own, so that ending it ends whatever it started too.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    const int error = posix_spawn(&child_, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(input[0]);
    ::close(output[1]);
    if (error != 0) {
      // A failed posix_spawn() leaves the pid unspecified; -1 keeps stop_group() from signalling
      // an unrelated process.
      child_ = -1;
      throw PackError("signing: cannot start " + program.string() + ": " + std::strerror(error));
    }
  }

  // The input, then its end; a program that never reads it is not waited for.
  void send(const std::string& input) {
    // Writing to a signer that has already closed its input then fails with EPIPE instead of
    // ending the packer. The action holds for the whole process, so the old one is put back after
    // the loop.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    ::fcntl(input_, F_SETFL, O_NONBLOCK);
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t wrote = ::write(input_, input.data() + done, input.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      // A full pipe (EAGAIN) ends the loop just as a closed one does.
      if (wrote <= 0) break;
      done += static_cast<std::size_t>(wrote);
    }
    ::sigaction(SIGPIPE, &old, nullptr);
    ::close(input_);
    input_ = -1;
  }

  // Collects the output until the program itself ends, then for a moment
  // more (DRAIN) unless the output ends first: whatever it left running may
  // hold the output open for ever. Returns early when the time is up, and
  // throws when a stop signal comes; stop_group then ends the group.
  void wait(SignerRun& run, int seconds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::optional<Clock::time_point> drain_ends;
    const sigset_t stop = stop_signals();
    const timespec now{0, 0};
    bool output_open = true;
    char buffer[4096];
    while (true) {
      if (int signal = sigtimedwait(&stop, nullptr, &now); signal > 0) {
        caught_ = signal;
        throw PackError(std::string("signing stopped by ") + strsignal(signal));
      }
      if (!drain_ends) {
        if (Clock::now() >= deadline) {
          run.end = SignerRun::End::timed_out;
          return;
        }
        if (siginfo_t info{}; has_ended(info)) {
          ended_ = true;
          run.end = info.si_code == CLD_EXITED ? SignerRun::End::exited : SignerRun::End::signalled;
          run.code = info.si_status;
          drain_ends = Clock::now() + DRAIN;
        }
      }
      if (drain_ends && (!output_open || Clock::now() >= *drain_ends)) return;
      if (!output_open) {
        ::usleep(20 * 1000);
        continue;
      }
      pollfd watch{output_, POLLIN, 0};
      if (::poll(&watch, 1, 50) > 0) {
        const ssize_t got = ::read(output_, buffer, sizeof buffer);
        if (got > 0) keep_output(run.output, std::string_view(buffer, static_cast<std::size_t>(got)));
        else if (got == 0 || errno != EINTR) output_open = false;
      }
    }
  }

  // A program still running gets SIGTERM with its group, and five seconds;
  // then whatever is left in the group gets SIGKILL, and the program is reaped.
  void stop_group() {
    if (child_ <= 0) return;
    if (!ended_) {
      ::kill(-child_, SIGTERM);
      siginfo_t info{};
      for (int tries = 0; tries < 50 && !has_ended(info); ++tries) ::usleep(100 * 1000);
    }
    ::kill(-child_, SIGKILL);
    int status;
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
  }

 private:
  // Whether the program itself has ended, `info` saying how. It is left a
  // zombie for stop_group: its process ID, its group's too, is not reused
  // before the group has been ended.
  bool has_ended(siginfo_t& info) const {
    info.si_pid = 0;
    return ::waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == child_;
  }

  static constexpr std::chrono::milliseconds DRAIN{1000};

  sigset_t old_mask_;
  int caught_ = 0;
  fs::path folder_;
  int input_ = -1, output_ = -1;
  pid_t child_ = -1;
  bool ended_ = false;  // the program has ended, not yet reaped
};

void write_copy(const fs::path& file, std::span<const std::uint8_t> content) {
  int error = 0;
  Descriptor fd(create_new(file, error));
  if (fd.get() < 0 || !write_all(fd.get(), content.data(), content.size(), error))
    throw PackError("signing: cannot write " + file.string() + ": " + error_text(error));
}

}  // namespace

// An empty entry in PATH stands for the current folder. The loop runs while start <= size so that
// a trailing colon counts too: "/bin:" gives "/bin", then start 5 equals the size and gives ".".
std::optional<fs::path> find_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) == 0) return fs::path(program);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const fs::path candidate = (end > start ? fs::path(dirs.substr(start, end - start)) : fs::path(".")) / program;
    std::error_code error;
    // X_OK also holds for a folder that may be searched, hence the second test.
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate, error)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> signer_program_problem(const fs::path&) { return std::nullopt; }

SignerRun run_signer(std::span<const std::uint8_t> content, const std::string& file_name, const CommandFor& command,
                     const std::string& input, int seconds, const std::string& result_name) {
  Run run;
  const fs::path file = run.make_folder() / file_name;
  write_copy(file, content);
  const std::vector<std::string> words = command(file.string());
  const std::optional<fs::path> program = find_program(words.at(0));
  if (!program) throw PackError("signing: cannot start " + words[0] + ": no such program");
  run.start(*program, words);
  run.send(input);
  SignerRun result;
  run.wait(result, seconds);
  run.stop_group();  // nothing it left may touch the copy while it is read
  const fs::path result_file = result_name.empty() ? file : file.parent_path() / result_name;
  std::error_code error;
  if (result.end != SignerRun::End::timed_out && fs::is_regular_file(result_file, error))
    result.file = read_file_up_to(result_file, content.size() + MAX_SIGNATURE_BYTES, result.file_size);
  return result;
}

}  // namespace corvanta::pack::platform
