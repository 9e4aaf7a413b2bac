// Starting the unpacked application and waiting for it.
#pragma once

#include <source_location>
#include <string>

#include "bin_reader.hpp"
#include "install_lock.hpp"
#include "run_options.hpp"

namespace corvanta {

// Joins the launch path onto the install folder, frees both and the index,
// writes the "executing " line, starts the application with the mode's
// arguments and CORVANTA_APPNAME, releases the install folder's lock (the
// executable is then in use, so the next start's wipe cannot remove it),
// gives the entries' memory back to the system, and waits until the
// application has ended. The pages of a large entry take a while to give
// back, time the application's start then overlaps. The launch is a step of
// main's run: its fatal reports name the place of the call in main.
void launch_application(std::u16string install_dir, ArchiveIndex index, RunOptions options,
                        EntryMemory& entry_memory, InstallLock lock,
                        std::source_location step = std::source_location::current());

}  // namespace corvanta
