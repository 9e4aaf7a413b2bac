// The launcher's entry point and its one run: mode, archive index, install
// folder, wipe, extraction, launch. Also the install folder and the launch.
#include "archive_bytes.hpp"
#include "bin_reader.hpp"
#include "command_line.hpp"
#include "console.hpp"
#include "environment_block.hpp"
#include "escape.hpp"
#include "fatal.hpp"
#include "install_dir.hpp"
#include "launch.hpp"
#include "remove_tree.hpp"
#include "run_options.hpp"
#include "text.hpp"
#include "win32.hpp"

namespace corvanta {

std::u16string join_path(std::u16string_view folder, std::u16string_view relative) {
  std::u16string joined(folder);
  if (!joined.empty() && joined.back() != u'\\' && joined.back() != u'/') joined += u'\\';
  joined += relative;
  return joined;
}

// FOLDERID_LocalAppData, defined here: libuuid's copy would bring 40 KiB of
// every other GUID with it.
constexpr GUID LOCAL_APP_DATA = {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};

namespace {

// A function of a system DLL, by name.
template <typename Function>
Function* system_function(HMODULE module, const char* name) {
  return module ? reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(module, name)))
                : nullptr;
}

// shell32 and ole32, loaded from System32 for the lookup only and unloaded
// after it, so that the memory they hold (several MiB under Wine) is not
// carried through the unpacking.
struct ShellLibraries {
  HMODULE shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  HMODULE ole = LoadLibraryExW(L"ole32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ~ShellLibraries() {
    if (ole) FreeLibrary(ole);
    if (shell) FreeLibrary(shell);
  }
};

}  // namespace

std::optional<std::u16string> find_install_dir() {
  ShellLibraries libraries;
  auto get_known_folder_path = system_function<decltype(SHGetKnownFolderPath)>(
      libraries.shell, "SHGetKnownFolderPath");
  auto free_task_memory = system_function<decltype(CoTaskMemFree)>(libraries.ole, "CoTaskMemFree");
  // Without the shell there is no folder to ask for.
  if (!get_known_folder_path || !free_task_memory) return std::nullopt;

  PWSTR folder = nullptr;
  HRESULT result = get_known_folder_path(LOCAL_APP_DATA, 0, nullptr, &folder);
  if (result != S_OK) {
    free_task_memory(folder);
    return std::nullopt;
  }
  // Kept as UTF-16 code units: a lone surrogate in the profile path survives.
  std::u16string local_app_data(from_wide(folder, lstrlenW(folder)));
  free_task_memory(folder);
  return join_path(local_app_data, install_folder_name());
}

void report_missing_folder() { print_error_line("not found data local dir"); }

void wipe_install_dir(const std::u16string& install_dir) {
  // Whatever stops the removal, extraction then works on what is left.
  (void)remove_tree(install_dir);
}

namespace {

// Frees a value's memory now: a move construction always takes the heap
// buffer, where assigning an empty value may keep it.
template <typename T>
void release(T& value) {
  T discarded(std::move(value));
}

// "--install", "--quick_support", or the launcher's further arguments as they
// came (which are handed over and released here).
std::vector<std::u16string> choose_child_args(RunOptions& options) {
  if (options.install_mode) return {u"--install"};
  if (options.quick_support_mode) return {u"--quick_support"};
  std::vector<std::u16string> args;
  args.reserve(options.extra_args.size());
  for (const std::string& arg : options.extra_args) args.push_back(utf8_to_utf16(arg));
  release(options.extra_args);
  return args;
}

// The final component of the module path, or nothing for a path that ends in
// a separator. Kept as UTF-16: a lone surrogate in the name reaches the child.
std::optional<std::u16string> final_component(const std::u16string& path) {
  std::size_t slash = path.find_last_of(u"\\/");
  std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  return name;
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
std::u16string environment_with_app_name(const std::u16string& launcher_file_name) {
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) fatal_unexpected(system_error(GetLastError()));
  std::u16string environment = with_variable(reinterpret_cast<const char16_t*>(block),
                                             u"CORVANTA_APPNAME", launcher_file_name,
                                             names_equal_ignoring_case);
  FreeEnvironmentStringsW(block);
  return environment;
}

// The message names the launcher, not the application it failed to start.
[[noreturn]] void fail_to_execute(const std::u16string& launcher_file_name, DWORD error,
                                  std::source_location at = std::source_location::current()) {
  std::string message = "failed to execute ";
  message += escape_quoted(launcher_file_name);
  ErrorDescription description = system_error(error);
  fatal_here(message, &description, at);
}

}  // namespace

void launch_application(std::u16string install_dir, ArchiveIndex index, RunOptions options) {
  std::u16string executable_path = join_path(install_dir, utf8_to_utf16(index.launch_path));
  release(index);
  release(install_dir);

  std::vector<std::u16string> child_args = choose_child_args(options);
  print_line("executing " + utf16_to_utf8_lossy(executable_path));

  std::u16string own_path;
  if (DWORD error = module_file_name(own_path)) fatal_unexpected(system_error(error));
  std::optional<std::u16string> launcher_file_name = final_component(own_path);
  if (!launcher_file_name) fatal_missing_value();

  std::u16string environment = environment_with_app_name(*launcher_file_name);
  std::u16string command_line = build_command_line(executable_path, child_args);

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
  if (!CreateProcessW(wide(executable_path), reinterpret_cast<wchar_t*>(command_line.data()),
                      nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, environment.data(),
                      nullptr, &startup, &process))
    fail_to_execute(*launcher_file_name, GetLastError());

  UniqueHandle process_handle(process.hProcess);
  UniqueHandle thread_handle(process.hThread);
  DWORD failure = 0;
  DWORD wait = WaitForSingleObject(process_handle.get(), INFINITE);
  if (wait == WAIT_FAILED) {
    failure = GetLastError();
  } else if (wait != WAIT_OBJECT_0) {
    failure = wait;  // cannot happen for a process without a time limit
  } else {
    DWORD exit_code = 0;  // read, and deliberately not forwarded
    if (!GetExitCodeProcess(process_handle.get(), &exit_code)) failure = GetLastError();
  }
  process_handle.reset();
  thread_handle.reset();
  // The application keeps running after a failed wait.
  if (failure) fail_to_execute(*launcher_file_name, failure);
}

}  // namespace corvanta

// Windowless (GUI subsystem) with a Unicode entry point.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace corvanta;
  // Before any shell or COM call: DLLs load from System32 only, never from
  // the folder the launcher was downloaded to.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);

  RunOptions options = parse_run_options();
  ArchiveIndex index = BinReader(archive_bytes()).read_index();
  validate_index(index);
  resolve_silent_install(options);

  std::optional<std::u16string> install_dir = find_install_dir();
  if (!install_dir) {
    report_missing_folder();
    return 0;
  }
  if (options.silent_install) wipe_install_dir(*install_dir);
  for (const FileEntry& entry : index.entries) extract_entry(*install_dir, entry);
  launch_application(std::move(*install_dir), std::move(index), std::move(options));
  return 0;
}
