// The checks a path must pass before anything is written to it: what it
// names now, its folder, and that it is neither an input nor inside the
// folder being packed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace corvanta::pack {

// The longest output name beside which TempFile can make its hidden
// ".NAME.tmp-XXXXXXXX": 255, the longest name a folder holds (bytes on
// Linux, UTF-16 units on Windows), less the 14 the hidden name adds.
inline constexpr std::size_t MAX_OUTPUT_NAME = 255 - 14;

// Refuses, with PackError naming it, an output that is not a regular file or
// is not there to be replaced: a folder, a symbolic link (writing through it
// would write wherever it points; replacing it would quietly break it), a
// device, a named pipe or a socket. As root, `-o /dev/null` would otherwise
// replace the device. Also refuses a folder that is missing or not writable,
// and a name longer than MAX_OUTPUT_NAME, which would fail only once the
// output was made.
void check_output_path(const std::filesystem::path& output);

// Refuses an output inside `folder`, the folder being packed: each build would
// pack the one before it and grow. Compares real paths, so a folder reached
// through a link is seen for what it is. `what` names the output ("archive").
void check_outside_folder(const std::filesystem::path& output, const std::filesystem::path& folder,
                          const char* what);

// A file a command reads, under the words that name it in a message
// ("--icon", "the stub").
struct NamedInput {
  std::string what;
  std::filesystem::path path;
};

// Refuses, naming both, an output that is the same file as one of `inputs`
// or as the running packer: the file compared, not its path, so a second
// path or a hard link to it is caught too. Writing it would destroy the input
// (a signing key, the stub, the tool itself). An output not there yet, or an
// input that cannot be looked at, passes.
void check_not_an_input(const std::filesystem::path& output, const std::vector<NamedInput>& inputs);

}  // namespace corvanta::pack
