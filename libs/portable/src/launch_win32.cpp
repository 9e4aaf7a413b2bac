// The launch: the application is started, then waited for; a failure of
// either names the launcher itself.
#include "launch.hpp"

#include "command_line.hpp"
#include "console.hpp"
#include "environment_block.hpp"
#include "escape.hpp"
#include "fatal.hpp"
#include "text.hpp"
#include "win32.hpp"
#include "windows_path.hpp"

namespace corvanta {
namespace {

// Frees a value's memory now: a move construction always takes the heap
// buffer, where assigning an empty value may keep it.
template <typename T>
void free_now(T& value) {
  T discarded(std::move(value));
}

// Windows compares variable names by ordinal, ignoring case.
bool names_equal_ignoring_case(std::u16string_view a, std::u16string_view b) {
  return CompareStringOrdinal(reinterpret_cast<const wchar_t*>(a.data()), static_cast<int>(a.size()),
                              reinterpret_cast<const wchar_t*>(b.data()), static_cast<int>(b.size()),
                              TRUE) == CSTR_EQUAL;
}

// The launcher's whole environment as it is now, with CORVANTA_APPNAME set
// once: CreateProcessW neither sorts nor deduplicates, and the first
// duplicate would win in the child.
std::u16string environment_with_app_name(const std::u16string& launcher_file_name,
                                         std::source_location step) {
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) fatal_unexpected(system_error(GetLastError()), step);
  std::u16string environment = with_variable(reinterpret_cast<const char16_t*>(block),
                                             u"CORVANTA_APPNAME", launcher_file_name,
                                             names_equal_ignoring_case);
  FreeEnvironmentStringsW(block);
  return environment;
}

// The message names the launcher, not the application it failed to start.
[[noreturn]] void fail_to_execute(const std::u16string& launcher_file_name, DWORD error,
                                  std::source_location at) {
  std::string message = "failed to execute ";
  message += escape_quoted(launcher_file_name);
  ErrorDescription description = system_error(error);
  fatal_here(message, &description, at);
}

// The two handles CreateProcessW gives for a started application.
struct StartedApplication {
  UniqueHandle process;
  UniqueHandle thread;
};

// Starts the application at `executable_path` (as joined) with `child_args`,
// the standard handles and CORVANTA_APPNAME; a failure is fatal.
StartedApplication start_application(const std::u16string& executable_path,
                                     const std::vector<std::u16string>& child_args,
                                     const std::u16string& launcher_file_name, std::source_location step) {
  std::u16string environment = environment_with_app_name(launcher_file_name, step);
  // The application sees its first word as joined; the system gets the
  // \\?\ form, as for every file the launcher touches.
  std::u16string command_line = build_command_line(executable_path, child_args);
  std::u16string application_name = extended_path(executable_path);

  // All three handles explicitly, also absent ones: the child then has none
  // rather than a default of the system's choosing.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  // The program is named, so no PATH search happens and a path with spaces
  // cannot resolve to a planted C:\Program.exe. Handles given through
  // STARTF_USESTDHANDLES reach the child only when handles are inherited
  // (Wine 8 duplicates the standard handles into the child either way).
  if (!CreateProcessW(wide(application_name), reinterpret_cast<wchar_t*>(command_line.data()),
                      nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, environment.data(),
                      nullptr, &startup, &process))
    fail_to_execute(launcher_file_name, GetLastError(), step);
  return {UniqueHandle(process.hProcess), UniqueHandle(process.hThread)};
}

// Waits without a time limit and reads the exit code, which is not
// forwarded. Both handles are closed whatever happened; a failure is then
// fatal, and the application keeps running.
void wait_for_application(StartedApplication application, const std::u16string& launcher_file_name,
                          std::source_location step) {
  DWORD failure = 0;
  DWORD wait = WaitForSingleObject(application.process.get(), INFINITE);
  if (wait == WAIT_FAILED) {
    failure = GetLastError();
  } else if (wait != WAIT_OBJECT_0) {
    failure = wait;  // cannot happen for a process without a time limit
  } else {
    DWORD exit_code = 0;  // read, and deliberately not forwarded
    if (!GetExitCodeProcess(application.process.get(), &exit_code)) failure = GetLastError();
  }
  application.process.reset();
  application.thread.reset();
  if (failure) fail_to_execute(launcher_file_name, failure, step);
}

}  // namespace

void launch_application(std::u16string install_dir, ArchiveIndex index, RunOptions options,
                        EntryMemory& entry_memory, InstallLock lock, std::source_location step) {
  std::u16string executable_path = join_path(install_dir, utf8_to_utf16(index.launch_path));
  std::string executing_line = "executing " + join_path_text(install_dir, index.launch_path);
  free_now(index);
  free_now(install_dir);

  std::vector<std::u16string> child_args = choose_child_args(std::move(options));
  print_line(executing_line);

  // The module's own path, not the first word of the command line: the file
  // may be stored under another name than it was started by.
  std::u16string own_path;
  if (DWORD error = module_file_name(own_path)) fatal_unexpected(system_error(error), step);
  std::optional<std::u16string> launcher_file_name = final_component(own_path);
  if (!launcher_file_name) fatal_missing_value(step);

  StartedApplication application =
      start_application(executable_path, child_args, *launcher_file_name, step);
  lock.release();
  entry_memory.give_back_to_system();
  wait_for_application(std::move(application), *launcher_file_name, step);
}

}  // namespace corvanta
