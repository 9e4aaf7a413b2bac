// The launcher's entry point and its one run: mode, archive index, install
// folder, its lock, wipe, extraction, launch. Each step lives in its own unit.
#include "archive_bytes.hpp"
#include "bin_reader.hpp"
#include "install_dir.hpp"
#include "install_lock.hpp"
#include "launch.hpp"
#include "run_options.hpp"
#include "win32.hpp"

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
  // Held from before the folder is touched until the application has
  // started: another start on the same folder waits meanwhile.
  InstallLock lock(*install_dir);
  if (options.silent_install) wipe_install_dir(*install_dir);
  InstallDir folder{std::move(*install_dir), {}};
  EntryMemory memory;  // kept from entry to entry, given back once the application starts
  for (const FileEntry& entry : index.entries) extract_entry(folder, entry, memory);
  folder.open_folders.reset();
  launch_application(std::move(folder.path), std::move(index), std::move(options), memory,
                     std::move(lock));
  return 0;
}
